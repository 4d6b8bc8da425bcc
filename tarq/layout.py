"""Reading order of a page's lines: blocks (columns, then paragraphs), from
the line boxes alone.

    ordered = blocks(page_lines, width, height)   # list of blocks, each a list of lines

Anything with a ``box`` of (x, y) corners in image pixels (a ``tarq.Line``)
is a line; only the axis-aligned rectangle around its corners counts. The
order is the one a reader of a printed page takes: a page is cut into bands
top to bottom wherever its column structure changes (a full-width heading
above two columns is a band of its own, and comes first); each band with
gutters is read column by column, left to right, each column again as a page
of its own (a column may hold a narrow side note, or columns of its own);
a band of one column is read top to bottom, lines side by side on one row
left to right, and split into paragraphs at wide gaps and indented first
lines.

Every scale is a multiple of the median line height, so the same page read
at 150 or 300 dpi falls into the same blocks. No line is dropped or
repeated: the blocks hold exactly the lines given.
"""

from __future__ import annotations

import statistics
from dataclasses import dataclass
from typing import Any, Sequence

# A gutter between columns is a vertical strip no line of the band touches,
# at least this many line heights wide. The engine's line boxes reach past
# the ink on both sides, so a gutter of one to two line heights between the
# columns' ink leaves half a line height or more between their boxes; a word
# space never splits a line box.
GUTTER_HEIGHTS = 0.5
# A gap between two lines of one column wider than the column's usual gap by
# this many line heights starts a new paragraph.
PARAGRAPH_GAP_HEIGHTS = 0.6
USUAL_GAP_HEIGHTS = 0.5
# A line that starts this many line heights right of the line above it, where
# that line started at the column's left edge, is a paragraph's first line.
INDENT_HEIGHTS = 0.8


@dataclass(frozen=True)
class _Box:
    x0: float
    y0: float
    x1: float
    y1: float
    index: int  # position in the caller's list, to hand back the caller's lines

    @property
    def height(self) -> float:
        return self.y1 - self.y0

    @property
    def cy(self) -> float:
        return (self.y0 + self.y1) / 2


def _rect(line: Any, index: int, width: float, height: float) -> _Box:
    xs = [float(p[0]) for p in line.box]
    ys = [float(p[1]) for p in line.box]
    if not xs:
        raise ValueError(f"line {index} has no box corners")
    clamp = lambda v, hi: min(max(v, 0.0), hi)  # noqa: E731
    return _Box(clamp(min(xs), width), clamp(min(ys), height), clamp(max(xs), width), clamp(max(ys), height), index)


def _x_gaps(boxes: Sequence[_Box], min_width: float) -> list[tuple[float, float]]:
    """Vertical strips at least `min_width` wide that no box touches, between
    the leftmost and the rightmost box."""
    spans = sorted((b.x0, b.x1) for b in boxes)
    gaps, reach = [], spans[0][1]
    for x0, x1 in spans[1:]:
        if x0 - reach >= min_width:
            gaps.append((reach, x0))
        reach = max(reach, x1)
    return gaps


def _rows_of_overlap(boxes: Sequence[_Box]) -> list[list[_Box]]:
    """Boxes top to bottom in strips: a strip ends where no box of it reaches
    below the next box's top."""
    strips: list[list[_Box]] = []
    bottom = None
    for b in sorted(boxes, key=lambda b: (b.y0, b.x0)):
        if bottom is None or b.y0 >= bottom:
            strips.append([b])
            bottom = b.y1
        else:
            strips[-1].append(b)
            bottom = max(bottom, b.y1)
    return strips


def _bands(boxes: Sequence[_Box], gutter: float) -> list[list[_Box]]:
    """Strips merged into bands of one column structure: a strip joins the
    band above unless together they lose a gutter one of them had (a
    full-width line under two columns closes their band and starts one)."""
    bands: list[list[_Box]] = []
    band_gutters = 0
    for strip in _rows_of_overlap(boxes):
        strip_gutters = len(_x_gaps(strip, gutter))
        if bands:
            merged = len(_x_gaps(bands[-1] + strip, gutter))
            if merged >= max(band_gutters, strip_gutters):
                bands[-1].extend(strip)
                band_gutters = merged
                continue
        bands.append(list(strip))
        band_gutters = strip_gutters
    return bands


def _rows(boxes: Sequence[_Box], line_height: float) -> list[list[_Box]]:
    """Visual rows of one column, top to bottom, each left to right: a box
    whose middle is within half a line height of the row's first joins it."""
    rows: list[list[_Box]] = []
    for b in sorted(boxes, key=lambda b: b.cy):
        if rows and b.cy - rows[-1][0].cy <= 0.5 * line_height:
            rows[-1].append(b)
        else:
            rows.append([b])
    return [sorted(row, key=lambda b: b.x0) for row in rows]


def _paragraphs(boxes: Sequence[_Box], line_height: float) -> list[list[_Box]]:
    rows = _rows(boxes, line_height)
    if len(rows) == 1:
        return [rows[0]]
    tops = [min(b.y0 for b in row) for row in rows]
    bottoms = [max(b.y1 for b in row) for row in rows]
    gaps = [max(0.0, tops[i + 1] - bottoms[i]) for i in range(len(rows) - 1)]
    # A column of two or three lines gives no usual gap to speak of; lines
    # of one paragraph are rarely more than half a line height apart, and
    # double-spaced ones (a height apart) still stay under the threshold.
    usual = min(statistics.median(gaps), USUAL_GAP_HEIGHTS * line_height)
    left = min(b.x0 for b in boxes)
    out = [list(rows[0])]
    for i, row in enumerate(rows[1:]):
        above = rows[i]
        wide_gap = gaps[i] > usual + PARAGRAPH_GAP_HEIGHTS * line_height
        indented = (row[0].x0 - above[0].x0 >= INDENT_HEIGHTS * line_height
                    and above[0].x0 - left < INDENT_HEIGHTS * line_height)
        if wide_gap or indented:
            out.append([])
        out[-1].extend(row)
    return out


def _order(boxes: list[_Box], line_height: float) -> list[list[_Box]]:
    gutter = GUTTER_HEIGHTS * line_height
    out: list[list[_Box]] = []
    for band in _bands(boxes, gutter):
        gaps = _x_gaps(band, gutter)
        if not gaps:
            out.extend(_paragraphs(band, line_height))
            continue
        edges = [(a + b) / 2 for a, b in gaps]
        columns: list[list[_Box]] = [[] for _ in range(len(edges) + 1)]
        for b in band:
            columns[sum(b.x0 >= e for e in edges)].append(b)
        for column in columns:
            # Each column is smaller than its band, so this ends.
            out.extend(_order(column, line_height))
    return out


def blocks(lines: Sequence[Any], width: float, height: float) -> list[list[Any]]:
    """`lines` grouped into blocks in reading order, each block's lines in
    reading order. `width` and `height` are the page's size in pixels; boxes
    reaching outside it are clipped to it. An empty page has no blocks."""
    if width <= 0 or height <= 0:
        raise ValueError(f"page size must be positive, got {width} x {height}")
    if not lines:
        return []
    boxes = [_rect(line, i, width, height) for i, line in enumerate(lines)]
    heights = [b.height for b in boxes if b.height > 0]
    line_height = statistics.median(heights) if heights else 1.0
    return [[lines[b.index] for b in block] for block in _order(boxes, line_height)]
