"""Large and extreme images: long strips, tall strips and banners read without
a crash and leave the engine usable; a line far longer than the recogniser's
input is read in pieces; and the engine leaves the caller's floating-point
modes as it found them."""

from __future__ import annotations

import numpy as np
import pytest
from PIL import Image

from _tarq_core import OcrEngine
from models import KNOWN_TEXT, write_image
from real_weights import cer, real_engine, real_weights, render  # noqa: F401  (fixtures)


@pytest.mark.parametrize("size, rect", [
    ((20000, 20), (100, 4, 19000, 16)),    # a 20000 x 20 strip of one line
    ((20, 20000), (4, 100, 16, 19000)),    # the same standing up
    ((30000, 400), (500, 120, 29000, 280)),  # a banner of one line
    ((8000, 8000), (400, 400, 7600, 460)),   # a large page
], ids=["strip", "tall", "banner", "page8k"])
def test_extreme_shapes_read_and_leave_the_engine_usable(weights_dir, tmp_path, page, size, rect):
    engine = OcrEngine(weights_dir)
    lines = engine.extract(str(write_image(tmp_path / "extreme.png", size, [rect])), lang="en")
    assert lines and all(isinstance(text, str) for text in lines)
    assert engine.extract(page, lang="en") == [KNOWN_TEXT]


def test_a_call_leaves_denormal_floats_working(weights_dir, page):
    # The models run with denormals flushed to zero; the caller's thread must
    # get its own modes back, or its numpy arithmetic flushes too.
    OcrEngine(weights_dir).extract(page, lang="en")
    tiny = np.float32(1e-39)
    assert tiny * np.float32(1.5) > 0
    assert np.float32(1e-38) * np.float32(0.5) > 0


STRIP_TEXT = ("the engine reads every line of text from the page and returns it in reading order with its box "
              "and confidence while the detector finds regions of text on the page")


@pytest.mark.parametrize("turn", [None, Image.Transpose.ROTATE_90, Image.Transpose.ROTATE_270],
                         ids=["lying", "standing-up", "standing-down"])
def test_a_strip_of_one_long_line_reads_as_one_line(real_engine, tmp_path, turn):
    # Far longer than the recogniser reads at once (it is read in pieces);
    # standing, it is looked at lying down instead of being cut in pieces.
    path = tmp_path / "strip.png"
    render(path, (5200, 30), [(STRIP_TEXT, "dejavu/DejaVuSans.ttf", 16, (12, 6), (0, 0, 0))])
    if turn is not None:
        Image.open(path).transpose(turn).save(path)
    lines = real_engine.extract(str(path), lang="en")
    assert len(lines) == 1
    assert cer(lines[0], STRIP_TEXT) < 0.02
