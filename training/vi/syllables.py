"""The Vietnamese word counts the engine weighs unsure marks with (syllables-vi.txt).

    python3 -m training.vi.syllables tarq/models/vi/syllables-vi.txt [--min-pair 2]

Counts the words of the Vietnamese translations of the Debian Administrator's
Handbook (debian-handbook) and of the Debian installation guide
(installation-guide-<architecture>), both installed by training/setup.sh, and
the pairs of words that follow each other with one space between them. A
paragraph that comes again (a page's heading or links) counts once. A word is a run
of letters, lower-cased, NFC. The file holds the line "tarq-syllables 1", then
"<count>\\t<word>" for every word and "<count>\\t<word> <word>" for the pairs
seen at least ``--min-pair`` times, sorted.

The documents the accuracy benchmark draws its Vietnamese lines from
(manpages-vi, libreoffice-help-vi) are not read, so that the benchmark reads
text the counts never saw; maint-guide and maint-guide-vi are kept for
independent evaluation and never read.
"""
from __future__ import annotations

import argparse
import collections
import glob
import re
import sys
import unicodedata
from pathlib import Path
from typing import Iterable, List, Tuple

from training.en.corpus import EXCLUDED_PACKAGES, _TextBlocks

SOURCES = ("/usr/share/doc/debian-handbook/html/vi-VN/*.html",
           # any architecture's guide: paragraphs two guides share count once
           "/usr/share/doc/installation-guide-*/vi/*.html")
HEADER = "tarq-syllables 1"
_WORD = re.compile(r"[^\W\d_]+")


def source_paragraphs() -> Tuple[List[str], List[str]]:
    """The source files and their paragraphs (NFC); SystemExit when none is installed."""
    files = sorted(f for pattern in SOURCES for f in glob.glob(pattern))
    files = [f for f in files if not any(p in f for p in EXCLUDED_PACKAGES)]
    if not files:
        raise SystemExit("no source documents found: run training/setup.sh")
    paragraphs: dict[str, None] = {}
    for path in files:
        parser = _TextBlocks()
        parser.feed(Path(path).read_text(encoding="utf-8", errors="replace"))
        parser._flush()
        paragraphs.update((unicodedata.normalize("NFC", b).strip(), None) for b in parser.blocks)
    return files, list(paragraphs)


def count_words(paragraphs: Iterable[str]) -> Tuple[collections.Counter, collections.Counter]:
    """Word counts, and counts of word pairs with exactly one space between them."""
    words: collections.Counter = collections.Counter()
    pairs: collections.Counter = collections.Counter()
    for text in paragraphs:
        previous = None
        for match in _WORD.finditer(text):
            word = match.group().lower()
            words[word] += 1
            if previous is not None and text[previous.end():match.start()] == " ":
                pairs[(previous.group().lower(), word)] += 1
            previous = match
    return words, pairs


def model_text(words: collections.Counter, pairs: collections.Counter, min_pair: int) -> str:
    entries = [(w, c) for w, c in words.items()]
    entries += [(f"{a} {b}", c) for (a, b), c in pairs.items() if c >= min_pair]
    return "\n".join([HEADER] + [f"{c}\t{g}" for g, c in sorted(entries)]) + "\n"


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out", type=Path)
    ap.add_argument("--min-pair", type=int, default=2)
    args = ap.parse_args(argv)
    files, paragraphs = source_paragraphs()
    words, pairs = count_words(paragraphs)
    args.out.write_text(model_text(words, pairs, args.min_pair), encoding="utf-8")
    print(f"{len(files)} files, {len(paragraphs)} paragraphs, {sum(words.values())} words, "
          f"{len(words)} different, {sum(1 for c in pairs.values() if c >= args.min_pair)} pairs -> {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
