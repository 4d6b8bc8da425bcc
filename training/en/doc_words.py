"""The words of Debian's documentation that the weights builder adds to the
system word list (tarq/models/en/words-debian.txt).

    python3 -m training.en.doc_words tarq/models/en/words-debian.txt [--least 3]

Every run of ASCII letters, lower-cased, of three letters or more, seen at
least ``--least`` times in the paragraphs the character model is counted
from (``char_lm.SOURCES``: not the benchmark's documents, never maint-guide),
sorted, one a line. A word list of plain English lacks the words of such text
(init, dpkg, chroot, keyring, regex), and the engine's word correction would
turn them into listed words it finds nearly as likely (init -> int).
"""
from __future__ import annotations

import argparse
import collections
import re
import sys
from pathlib import Path
from typing import Iterable, List

from .char_lm import source_paragraphs


def document_words(paragraphs: Iterable[str], least: int) -> List[str]:
    counts = collections.Counter(w.lower() for text in paragraphs for w in re.findall(r"[A-Za-z]{3,}", text))
    return sorted(w for w, n in counts.items() if n >= least)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out", type=Path)
    ap.add_argument("--least", type=int, default=3)
    args = ap.parse_args(argv)
    files, paragraphs = source_paragraphs()
    words = document_words(paragraphs, args.least)
    args.out.write_text("".join(f"{w}\n" for w in words), encoding="ascii")
    print(f"{len(files)} files, {len(words)} words -> {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
