"""The English character model the engine decodes under (lm-en.txt).

    python3 -m training.en.char_lm tarq/models/en/lm-en.txt [--order 5]

Counts every n-gram of 1 to ``--order`` characters within the paragraphs of
Debian's documentation, as the engine's file format holds them: the line
"tarq-char-lm 1", the line "order N", then "<count>\\t<n-gram>" a line,
sorted. Paragraphs come as ASCII through ``corpus.to_ascii``.

Sources (installed by training/en/setup.sh): debian-handbook, debian-policy,
harden-doc, debian-kernel-handbook and debian-history. The documents the
accuracy benchmark draws its lines from (debian-reference-en,
developers-reference, debian-faq) are left out, so that the benchmark reads
text the model never saw; maint-guide and maint-guide-vi are kept for
independent evaluation and never read.
"""
from __future__ import annotations

import argparse
import collections
import glob
import os
import sys
from pathlib import Path
from typing import Iterable, List, Tuple

from .corpus import EXCLUDED_PACKAGES, _extract

SOURCES = (
    "/usr/share/doc/debian-handbook/html/en-US/*.html",
    "/usr/share/doc/debian-policy/*.html",
    "/usr/share/doc/harden-doc/html/en-US/*.html",
    "/usr/share/doc/debian-kernel-handbook/kernel-handbook.html/*.html",
    "/usr/share/doc/debian-history/*.en.html",
)
HEADER = "tarq-char-lm 1"


def source_files() -> List[str]:
    files = sorted(f for pattern in SOURCES for f in glob.glob(pattern) if os.path.isfile(f))
    return [f for f in files if not any(p in f for p in EXCLUDED_PACKAGES)]


def source_paragraphs() -> Tuple[List[str], List[str]]:
    """The source files and their paragraphs; SystemExit when none is installed."""
    files = source_files()
    if not files:
        raise SystemExit("no source documents found: run training/en/setup.sh")
    return files, _extract(files)


def count_ngrams(paragraphs: Iterable[str], order: int) -> collections.Counter:
    counts: collections.Counter = collections.Counter()
    for text in paragraphs:
        for n in range(1, order + 1):
            counts.update(text[i:i + n] for i in range(len(text) - n + 1))
    return counts


def model_text(counts: collections.Counter, order: int) -> str:
    lines = [HEADER, f"order {order}"] + [f"{c}\t{g}" for g, c in sorted(counts.items())]
    return "\n".join(lines) + "\n"


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out", type=Path)
    ap.add_argument("--order", type=int, default=5)
    args = ap.parse_args(argv)
    files, paragraphs = source_paragraphs()
    counts = count_ngrams(paragraphs, args.order)
    args.out.write_text(model_text(counts, args.order), encoding="ascii")
    print(f"{len(files)} files, {len(paragraphs)} paragraphs, {sum(map(len, paragraphs))} characters, "
          f"{len(counts)} n-grams -> {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
