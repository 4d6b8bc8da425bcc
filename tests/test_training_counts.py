"""The Vietnamese word counts file as training/vi/syllables.py writes it: words
lower-cased, pairs only across one space, rare pairs left out."""

from __future__ import annotations

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from training.vi import syllables  # noqa: E402


def test_words_and_pairs_are_counted_as_the_engine_reads_them():
    paragraphs = [
        "Để cài đặt gói, hãy chạy lệnh để cài.",  # "gói, hãy": a comma parts them
        "Để cài  đặt 3gói",                       # two spaces part "cài" and "đặt"; a digit is no letter
    ]
    words, pairs = syllables.count_words(paragraphs)
    assert words["để"] == 3 and words["cài"] == 3 and words["gói"] == 2
    assert pairs[("để", "cài")] == 3
    assert pairs[("cài", "đặt")] == 1           # the second paragraph's pair has two spaces
    assert ("gói", "hãy") not in pairs

    text = syllables.model_text(words, pairs, min_pair=2)
    lines = text.splitlines()
    assert lines[0] == syllables.HEADER
    assert "3\tđể cài" in lines and "1\tcài đặt" not in lines
    entries = [line.split("\t")[1] for line in lines[1:]]
    assert entries == sorted(entries)
    assert all(int(line.split("\t")[0]) > 0 for line in lines[1:])
