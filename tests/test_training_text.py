"""The option-help lines of the Vietnamese training text: "--" at the share
meant for it, placeholders as the manuals write them, and the word split kept
on both sides."""

from __future__ import annotations

import re
import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from training.vi import text  # noqa: E402

if not (Path(text.VI_DIC).exists() and Path(text.EN_WORDS).exists()):
    pytest.skip("word lists not installed (training/setup.sh)", allow_module_level=True)

LONG_WITH_VALUE = re.compile(r"--[a-z0-9-]+\[?=[A-ZĐ\u00c0-\u1ef9]+(_[A-ZĐ\u00c0-\u1ef9]+)*\]?(\s|$)")


@pytest.mark.parametrize("split, other, option_share, low, high", [
    ("train", "val", text.OPTION_SHARE, 0.025, 0.07),  # as training draws them
    ("train", "val", 0.5, 0.35, 0.5),
    ("val", "train", 0.5, 0.35, 0.5),  # validation draws none, but they must keep its words too
])
def test_option_lines_hold_double_dashes_and_keep_the_split(split, other, option_share, low, high):
    sampler = text.TextSampler(split, np.random.default_rng(17))
    sampler.option_share = option_share
    lines = [sampler.sample() for _ in range(3000 if option_share < 0.1 else 800)]
    dashed = [l for l in lines if "--" in l]
    assert low <= len(dashed) / len(lines) <= high
    # Long options with a capitalised placeholder ("--file=TẬP_TIN") and "--"
    # standing alone, as a dash or the end of a command's options.
    assert any(LONG_WITH_VALUE.search(l) for l in dashed)
    assert any(" -- " in l for l in dashed)
    forbidden = text.split_words(other)
    assert not [w for l in lines for w in text.letter_runs(l) if w in forbidden]


def test_validation_lines_hold_no_option_lines():
    """The held-out sets stay as drawn before option lines were added, so that
    their figures compare with earlier runs'."""
    sampler = text.TextSampler("val", np.random.default_rng(3))
    lines = [sampler.sample() for _ in range(2000)]
    assert not [l for l in lines if LONG_WITH_VALUE.search(l) or " -- " in l]
