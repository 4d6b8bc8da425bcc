"""Reading-quality measures shared by the weights builder, the tests, the
benchmarks and the training scripts."""

from __future__ import annotations


def edit_distance(a: str, b: str) -> int:
    """Levenshtein distance: insertions, deletions and substitutions of one
    character each."""
    previous = list(range(len(b) + 1))
    for i, ca in enumerate(a, start=1):
        current = [i]
        for j, cb in enumerate(b, start=1):
            current.append(min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (ca != cb)))
        previous = current
    return previous[-1]


def character_error_rate(hypothesis: str, reference: str) -> float:
    """Edits needed to turn the reading into the truth, per character of the
    truth (an empty truth counts as one character)."""
    return edit_distance(hypothesis, reference) / max(len(reference), 1)
