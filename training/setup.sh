#!/usr/bin/env bash
# Installs what the Vietnamese recogniser's training pipeline needs on a
# Debian 12 machine, into the virtual environment of tools/setup.sh. Safe to
# run again: each step checks what is already there.
#
#   word list        Debian hunspell-vi (/usr/share/hunspell/vi_VN.dic)
#   documents        debian-handbook and the installation guide, whose
#                    Vietnamese pages the engine's word counts come from
#                    (training/vi/syllables.py)
#   fonts            Debian font packages with Vietnamese coverage; which
#                    faces are actually used is decided by training/vi/fonts.py
#   Python           torch 2.13.0 (CPU build), opencv-python-headless for the
#                    exact Lanczos resize, pillow, numpy, fonttools, onnx,
#                    onnxruntime
set -euo pipefail

# Debian's python3 refuses pip outside a virtual environment (PEP 668): the
# default is the one tools/setup.sh makes.
venv_python="$(cd "$(dirname "$0")/.." && pwd)/${TARQ_VENV:-.venv}/bin/python"
if [ -x "$venv_python" ]; then PY=${PYTHON:-$venv_python}; else PY=${PYTHON:-python3}; fi
TORCH_VERSION=2.13.0

log() { printf '[training-setup] %s\n' "$*" >&2; }
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

packages=(hunspell-vi wamerican
          fonts-dejavu-core fonts-dejavu-extra fonts-liberation2 fonts-freefont-ttf
          fonts-noto-core fonts-roboto-unhinted fonts-open-sans fonts-croscore
          fonts-crosextra-carlito fonts-crosextra-caladea fonts-lato fonts-texgyre
          fonts-sil-gentiumplus fonts-sil-charis fonts-sil-andika fonts-linuxlibertine
          fonts-inter fonts-firacode fonts-urw-base35 fonts-cantarell)
# More training designs. Taken where the release has them, since font
# packages come and go between Debian releases; a missing one only narrows
# the training fonts (the validation fonts all come from the list above).
extra_packages=(fonts-adobe-sourcesans3 fonts-agave fonts-arapey fonts-cascadia-code fonts-clear-sans fonts-cmu
                fonts-comfortaa fonts-gfs-artemisia fonts-gfs-didot fonts-gfs-neohellenic
                fonts-jetbrains-mono fonts-junicode fonts-jura fonts-league-spartan fonts-lg-aboriginal
                fonts-manrope fonts-montserrat fonts-mplus fonts-quicksand fonts-roboto-slab
                fonts-sil-doulos fonts-vollkorn fonts-yanone-kaffeesatz
                # designs with only some of the toned letters (partial faces in fonts.py)
                fonts-3270 fonts-adf-accanthis fonts-adf-baskervald fonts-adf-berenis fonts-adf-gillius
                fonts-adf-universalis fonts-anonymous-pro fonts-atkinson-hyperlegible fonts-averia-gwf
                fonts-averia-sans-gwf fonts-averia-serif-gwf fonts-b612 fonts-dosis fonts-fantasque-sans
                fonts-go fonts-hack fonts-hermit fonts-inconsolata fonts-karla fonts-mononoki
                fonts-oxygen fonts-stix fonts-tuffy
                fonts-adf-ikarius fonts-adf-irianis fonts-adf-libris fonts-adf-romande fonts-adf-switzera
                fonts-adf-tribun fonts-adf-verana fonts-cabin fonts-cardo fonts-century-catalogue
                fonts-comic-neue fonts-courier-prime fonts-fanwood fonts-goudybookletter fonts-junction
                fonts-karmilla fonts-kode-mono fonts-linex fonts-monofur fonts-monoid fonts-ocr-b
                fonts-oldstandard fonts-paratype fonts-play fonts-prociono fonts-quattrocento
                fonts-routed-gothic fonts-sora fonts-tiresias fonts-tlwg-garuda-ttf fonts-tlwg-kinnari-ttf
                fonts-tlwg-loma-ttf fonts-tlwg-norasi-ttf fonts-tlwg-sawasdee-ttf fonts-tlwg-typewriter-ttf
                fonts-tlwg-umpush-ttf fonts-tt2020
                # more designs covering the whole alphabet
                fonts-elstob fonts-mph-2b-damase fonts-opendyslexic fonts-sn-pro fonts-tlwg-laksaman-ttf
                fonts-yrsa-rasa)
# The documents of the word counts (training/vi/syllables.py), beside the
# packages of the line renderer.
documents=(debian-handbook "installation-guide-$(dpkg --print-architecture)")
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "ok installed"; }
# apt-cache show succeeds for a name that other packages merely mention, so
# ask for an installation candidate instead.
available() { [[ "$(apt-cache policy "$1" 2>/dev/null)" == *"Candidate: "[^\(]* ]]; }
missing=()
for p in "${packages[@]}" "${documents[@]}"; do installed "$p" || missing+=("$p"); done
missing_extra=()
for p in "${extra_packages[@]}"; do installed "$p" || missing_extra+=("$p"); done
if [ $((${#missing[@]} + ${#missing_extra[@]})) -gt 0 ]; then
    as_root apt-get update -qq
    for p in "${missing_extra[@]}"; do
        if available "$p"; then missing+=("$p"); else log "not in this release, skipped: $p"; fi
    done
    log "installing Debian packages: ${missing[*]}"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

have_py() { "$PY" -c "import $1" >/dev/null 2>&1; }

# torch first and pinned: an unpinned request would pull a multi-GB CUDA build.
if ! "$PY" -c "import torch, sys; sys.exit(torch.__version__.split('+')[0] != '$TORCH_VERSION')" >/dev/null 2>&1; then
    log "installing torch==$TORCH_VERSION"
    "$PY" -m pip install -q "torch==$TORCH_VERSION"
fi

pip_pkgs=()
have_py cv2 || pip_pkgs+=(opencv-python-headless)
have_py PIL || pip_pkgs+=(pillow)
have_py numpy || pip_pkgs+=(numpy)
have_py fontTools || pip_pkgs+=(fonttools)
have_py onnx || pip_pkgs+=(onnx)
have_py onnxruntime || pip_pkgs+=(onnxruntime)
if [ ${#pip_pkgs[@]} -gt 0 ]; then
    log "installing Python packages: ${pip_pkgs[*]}"
    "$PY" -m pip install -q "${pip_pkgs[@]}" "torch==$TORCH_VERSION"
fi
log "done"
