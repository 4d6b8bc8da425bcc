#!/usr/bin/env bash
# Installs what the English reader's training needs on a Debian 12 machine:
# everything training/setup.sh installs (fonts, word lists, torch and the
# rest), plus the English Debian documentation its line texts and the
# character model of English text (char_lm.py) come from.
# maint-guide and maint-guide-vi are kept for independent evaluation and
# are never installed here. Safe to run again.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bash "$here/../setup.sh"

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "ok installed"; }
docs=(debian-reference-en developers-reference debian-faq debian-handbook
      debian-policy harden-doc debian-kernel-handbook debian-history)
missing=()
for p in "${docs[@]}"; do installed "$p" || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
printf '[training-en-setup] done\n' >&2
