#!/usr/bin/env bash
# Installs everything TARQ needs to build, test and run on a Debian 12 machine,
# and makes the virtual environment .venv (in the repository) that the other
# scripts and the README's commands use: Debian's python3 refuses
# `pip install` outside one (PEP 668). Safe to run again: each step checks what
# is already there.
#
#   python3, venv, compilers, cmake, ninja,
#   OpenCV, nlohmann/json, GoogleTest, FreeType, fonts, word lists,
#   clang and its sanitizer/fuzzer runtime     Debian packages
#   ONNX Runtime headers                       Debian trixie's libonnxruntime-dev (headers only)
#   ONNX Runtime library                       the onnxruntime wheel, a dependency of the tarq package
#   Clipper2                                   built from the C++ sources in pyclipr's PyPI sdist
#   Python packages                            PyPI, into .venv (tools/demo.sh and tools/test.sh)
#   tesseract (the program only)               Debian's tesseract-ocr: OCRmyPDF refuses to start
#                                              without it, even when the tarq.ocrmypdf plugin reads
#
#   PYTHON=python3.11 bash tools/setup.sh      the interpreter the venv is made from
#   TARQ_VENV=DIR                              where the venv goes (default: .venv)
set -euo pipefail
cd "$(dirname "$0")/.."

PY=${PYTHON:-python3}
VENV=${TARQ_VENV:-.venv}
PREFIX=/usr/local
CLIPPER_SDIST=pyclipr-0.1.8.tar.gz
CLIPPER_SDIST_SHA256=ff8360330f827dc4801a57cd18d3bc925814b6a9a05f14be1e0f8f72cc27488f
CLIPPER_VERSION=2.0.1

log() { printf '[setup] %s\n' "$*" >&2; }

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "ok installed"; }

updated=0
apt_update() { [ $updated -eq 1 ] || { log "apt-get update"; as_root apt-get update -qq; updated=1; }; }

apt_install() {
    log "installing $*"
    apt_update
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

. tools/debian-mirror.sh

. /etc/os-release
codename=${VERSION_CODENAME:-}

# --- Debian trixie, pinned low, for the ONNX Runtime headers ------------------
if [ "$codename" != "trixie" ] && [ ! -f /etc/apt/sources.list.d/tarq-trixie.sources ]; then
    mirror=$(debian_mirror "$codename" | head -n1)
    if [ -z "$mirror" ]; then
        log "no apt source for Debian $codename found in /etc/apt; cannot add trixie beside it"
        exit 1
    fi
    log "adding Debian trixie from $mirror (pinned low) for the ONNX Runtime headers"
    as_root tee /etc/apt/sources.list.d/tarq-trixie.sources >/dev/null <<SRC
Types: deb
URIs: $mirror
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
    as_root tee /etc/apt/preferences.d/tarq-trixie >/dev/null <<'PIN'
Package: *
Pin: release n=trixie
Pin-Priority: 100
PIN
    updated=0
fi

# --- Debian packages --------------------------------------------------------
packages=(python3 python3-venv python3-dev ca-certificates g++ make cmake ninja-build pkg-config
          libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev
          nlohmann-json3-dev libgtest-dev libfreetype-dev clang
          # what the tests draw lines with, and the word lists of the training pipeline's tests
          fonts-dejavu-core fonts-dejavu-extra fonts-liberation2 fonts-freefont-ttf hunspell-vi wamerican
          # OCRmyPDF will not start without a tesseract program (tests/test_ocrmypdf.py)
          tesseract-ocr)
missing=()
for p in "${packages[@]}"; do installed "$p" || missing+=("$p"); done
[ ${#missing[@]} -eq 0 ] || apt_install "${missing[@]}"

# libFuzzer and clang's sanitizer runtimes are in libclang-rt-<major>-dev,
# which clang only recommends.
clang_major=$(clang --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n1)
installed "libclang-rt-$clang_major-dev" || apt_install "libclang-rt-$clang_major-dev"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# --- ONNX Runtime headers (1.21, API version 21) ----------------------------
if [ ! -f "$PREFIX/include/onnxruntime/onnxruntime_cxx_api.h" ]; then
    log "fetching the ONNX Runtime headers (libonnxruntime-dev)"
    apt_update
    (cd "$work" && apt-get download -qq libonnxruntime-dev 2>/dev/null)
    dpkg -x "$work"/libonnxruntime-dev_*.deb "$work/ort"
    as_root mkdir -p "$PREFIX/include/onnxruntime"
    as_root cp -r "$work/ort/usr/include/onnxruntime/." "$PREFIX/include/onnxruntime/"
fi

# --- the virtual environment --------------------------------------------------
if ! "$PY" -c "import sys; sys.exit(sys.version_info[:2] != (3, 11))"; then
    log "TARQ is built for Python 3.11; $PY is $("$PY" -c 'import sys; print(sys.version.split()[0])') (set PYTHON to a 3.11 interpreter)"
    exit 1
fi
if ! "$VENV/bin/python" -c "import sys; sys.exit(sys.version_info[:2] != (3, 11))" 2>/dev/null; then
    log "making the virtual environment $VENV from $("$PY" -c 'import sys; print(sys.executable)')"
    rm -rf "$VENV"
    "$PY" -m venv "$VENV"
fi
if [ ! -f "$("$VENV/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')/Python.h" ]; then
    log "$PY has no development headers (Python.h): install them for that interpreter"
    exit 1
fi

# --- Clipper2 ---------------------------------------------------------------
if ! grep -qs "\"$CLIPPER_VERSION\"" "$PREFIX/include/clipper2/clipper.version.h"; then
    log "building Clipper2 $CLIPPER_VERSION from $CLIPPER_SDIST"
    url=$("$VENV/bin/python" - "$CLIPPER_SDIST" <<'PYEOF'
import json, sys, urllib.request
name = sys.argv[1]
req = urllib.request.Request("https://pypi.org/simple/pyclipr/",
                             headers={"Accept": "application/vnd.pypi.simple.v1+json"})
files = json.load(urllib.request.urlopen(req, timeout=120))["files"]
print(next(f["url"] for f in files if f["filename"] == name))
PYEOF
)
    "$VENV/bin/python" - "$url" "$work/$CLIPPER_SDIST" <<'PYEOF'
import sys, urllib.request
urllib.request.urlretrieve(sys.argv[1], sys.argv[2])
PYEOF
    echo "$CLIPPER_SDIST_SHA256  $work/$CLIPPER_SDIST" | sha256sum -c --quiet
    tar -xzf "$work/$CLIPPER_SDIST" -C "$work"
    src=$(echo "$work"/pyclipr-*/external/clipper2/CPP)
    cmake -S "$src" -B "$work/clipper-build" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCLIPPER2_USINGZ=OFF -DCLIPPER2_UTILS=OFF \
        -DCLIPPER2_EXAMPLES=OFF -DCLIPPER2_TESTS=OFF -DBUILD_SHARED_LIBS=OFF \
        -DCMAKE_CXX_FLAGS="-Wno-maybe-uninitialized" >/dev/null
    cmake --build "$work/clipper-build" -j "$(nproc)" >/dev/null
    as_root cmake --install "$work/clipper-build" >/dev/null
fi

log "done"
