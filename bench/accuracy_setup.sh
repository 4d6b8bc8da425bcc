#!/usr/bin/env bash
# Installs what bench/accuracy.py needs on a Debian 12 or 13 machine with
# Python 3.11 as `python3`. Safe to run again: each step checks what is
# already there.
#
#   text        Debian documentation: debian-reference-en, developers-reference,
#               debian-faq (English); manpages-vi, libreoffice-help-vi
#               (Vietnamese); hunspell-vi and wamerican as word lists
#   fonts       Debian font packages whose faces cover the Vietnamese alphabet
#   Tesseract   Debian's tesseract-ocr with its English and Vietnamese data, a
#               peer to compare with; the engine never depends on it
#   Python      pillow, numpy, fonttools from PyPI
set -euo pipefail

PY=${PYTHON:-python3}

log() { printf '[accuracy-setup] %s\n' "$*" >&2; }
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

packages=(debian-reference-en developers-reference debian-faq manpages-vi libreoffice-help-vi
          hunspell-vi wamerican
          fonts-dejavu-core fonts-dejavu-extra fonts-liberation2 fonts-freefont-ttf fonts-noto-core
          tesseract-ocr tesseract-ocr-eng tesseract-ocr-vie)
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "ok installed"; }
missing=()
for p in "${packages[@]}"; do installed "$p" || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
    as_root apt-get update -qq
    log "installing Debian packages: ${missing[*]}"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# Slim images tell dpkg to drop /usr/share/doc and /usr/share/man, where the
# text comes from; say so here rather than fail on an empty pool later.
if grep -rqsE 'path-exclude.*/usr/share/(doc|man)' /etc/dpkg/dpkg.cfg.d/; then
    log "warning: dpkg excludes documentation files (see /etc/dpkg/dpkg.cfg.d); the benchmark text may be missing"
fi

have_py() { "$PY" -c "import $1" >/dev/null 2>&1; }
pip_pkgs=()
have_py PIL || pip_pkgs+=(pillow)
have_py numpy || pip_pkgs+=(numpy)
have_py fontTools || pip_pkgs+=(fonttools)
if [ ${#pip_pkgs[@]} -gt 0 ]; then
    log "installing Python packages: ${pip_pkgs[*]}"
    "$PY" -m pip install -q "${pip_pkgs[@]}"
fi
log "done ($(tesseract --version 2>&1 | head -n1))"
