"""Reading order of line boxes (tarq.layout): synthetic layouts, no model.

Lines are 20 px tall on a 1000 x 1400 page; a column gutter is 60 px, a word
space inside a row 6 px. Each case lists its lines by name in the order they
are given to `blocks` (scrambled), and the blocks expected back.
"""

from __future__ import annotations

import random

import pytest

from tarq.layout import blocks
from tarq.results import Line

W, H = 1000, 1400
H_LINE, PITCH = 20, 30


def line(name: str, x0: int, y0: int, x1: int, h: int = H_LINE) -> Line:
    return Line(name, 1.0, ((x0, y0), (x1, y0), (x1, y0 + h), (x0, y0 + h)))


def column(prefix: str, x0: int, x1: int, y0: int, n: int, pitch: int = PITCH, h: int = H_LINE) -> list[Line]:
    return [line(f"{prefix}{i}", x0, y0 + i * pitch, x1, h) for i in range(n)]


def names(groups) -> list[list[str]]:
    return [[ln.text for ln in group] for group in groups]


CASES = {
    # The control: one column, one paragraph.
    "single column": (column("a", 100, 900, 100, 5), [["a0", "a1", "a2", "a3", "a4"]]),
    # Rows of the two columns at the same heights: read one column, then the other.
    "two columns": (column("L", 100, 470, 100, 4) + column("R", 530, 900, 100, 4),
                    [["L0", "L1", "L2", "L3"], ["R0", "R1", "R2", "R3"]]),
    "three columns": (column("a", 100, 330, 100, 3) + column("b", 390, 620, 100, 3)
                      + column("c", 680, 900, 100, 3),
                      [["a0", "a1", "a2"], ["b0", "b1", "b2"], ["c0", "c1", "c2"]]),
    # A full-width heading comes before the columns it spans.
    "heading over two columns": ([line("T", 150, 40, 850, 36)] + column("L", 100, 470, 120, 3)
                                 + column("R", 530, 900, 120, 3),
                                 [["T"], ["L0", "L1", "L2"], ["R0", "R1", "R2"]]),
    # A full-width paragraph under two columns closes them.
    "two columns then a full-width line": (column("L", 100, 470, 100, 3) + column("R", 530, 900, 100, 3)
                                           + [line("F", 100, 220, 900)],
                                           [["L0", "L1", "L2"], ["R0", "R1", "R2"], ["F"]]),
    # A narrow note beside the middle of a column, in smaller type, after it.
    "column with a side note": (column("m", 100, 700, 100, 8) + column("n", 760, 900, 190, 3, pitch=20, h=14),
                                [["m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7"], ["n0", "n1", "n2"]]),
    # Columns of different line pitch: their rows overlap in every way.
    "two columns of different pitch": (column("L", 100, 470, 100, 5, pitch=30)
                                       + column("R", 530, 900, 100, 4, pitch=38),
                                       [["L0", "L1", "L2", "L3", "L4"], ["R0", "R1", "R2", "R3"]]),
    # The detector cut one row at a wide word space: one row, left then right.
    "a row in two pieces": ([line("a0", 100, 100, 900), line("a1-left", 100, 130, 480),
                             line("a1-right", 486, 131, 900), line("a2", 100, 160, 900)],
                            [["a0", "a1-left", "a1-right", "a2"]]),
    # A short heading over the first column only belongs to that column.
    "heading over one column": ([line("h", 100, 60, 300)] + column("L", 100, 470, 100, 3)
                                + column("R", 530, 900, 100, 3),
                                [["h", "L0", "L1", "L2"], ["R0", "R1", "R2"]]),
    # Paragraphs: at a wide gap, and at an indented first line.
    "paragraphs by gap and indent": (column("p", 100, 900, 100, 2) + column("q", 100, 900, 200, 2)
                                     + [line("r0", 160, 260, 900), line("r1", 100, 290, 900)],
                                     [["p0", "p1"], ["q0", "q1"], ["r0", "r1"]]),
    # Two columns, each with two paragraphs.
    "two columns of two paragraphs": (column("a", 100, 470, 100, 2) + column("b", 100, 470, 200, 2)
                                      + column("c", 530, 900, 100, 3) + column("d", 530, 900, 230, 1),
                                      [["a0", "a1"], ["b0", "b1"], ["c0", "c1", "c2"], ["d0"]]),
}


@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_blocks_in_reading_order(case):
    lines, expected = CASES[case]
    scrambled = list(lines)
    random.Random(case).shuffle(scrambled)
    assert names(blocks(scrambled, W, H)) == expected


def test_order_does_not_change_with_scale():
    # The same page at twice the resolution falls into the same blocks.
    lines, expected = CASES["heading over two columns"]
    doubled = [Line(ln.text, 1.0, tuple((2 * x, 2 * y) for x, y in ln.box)) for ln in lines]
    assert names(blocks(doubled, 2 * W, 2 * H)) == expected


@pytest.mark.parametrize("lines, expected", [
    ([], []),
    # Boxes reaching past the page edge (a turned page's corners) are clipped, not refused.
    ([line("edge", -5, 1390, 1010)], ["edge"]),
    # Degenerate boxes of no height still come back, once each, in order.
    ([line("flat1", 100, 130, 900, h=0), line("flat0", 100, 100, 900, h=0)], ["flat0", "flat1"]),
])
def test_edge_pages(lines, expected):
    assert [ln.text for block in blocks(lines, W, H) for ln in block] == expected


@pytest.mark.parametrize("width, height", [(0, 100), (100, -1)])
def test_page_size_must_be_positive(width, height):
    with pytest.raises(ValueError, match="page size"):
        blocks([line("a", 0, 0, 10)], width, height)
