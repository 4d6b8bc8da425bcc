"""Typed results of ``tarq.Engine``: a ``Page`` per image, its ``Block``s of
``Line``s, each line's ``Word``s. Coordinates are image pixels, x to the right
and y down from the top-left corner."""

from __future__ import annotations

import json
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Callable, Iterable, Iterator, Optional, Sequence

if TYPE_CHECKING:
    import numpy as np

Point = tuple[int, int]
Rect = tuple[int, int, int, int]  # x0, y0, x1, y1, the corners' extremes (inclusive)


def _corners(points: Iterable[Sequence[int]]) -> tuple[Point, ...]:
    return tuple((int(x), int(y)) for x, y in points)


def bounding_rect(points: Iterable[Point]) -> Rect:
    """(x0, y0, x1, y1) of `points`, the smallest and largest x and y; raises
    ValueError for no points."""
    xs, ys = zip(*points)
    return min(xs), min(ys), max(xs), max(ys)


@dataclass(frozen=True)
class Word:
    """One space-separated word of a line. ``box`` holds four (x, y) corners in
    image pixels, in the line's reading frame order (top-left, top-right,
    bottom-right, bottom-left as the text reads) and spans the line's height.
    English boxes follow the recogniser's alignment, Vietnamese ones share the
    line's inked extent out by character count (see engine/word_boxes.h); both
    are cut to the ink. ``confidence`` is in [0, 1]: the mean probability of
    the word's characters (English) or the line's confidence (Vietnamese)."""

    text: str
    confidence: float
    box: tuple[Point, ...]

    @staticmethod
    def from_core(entry: dict) -> "Word":
        return Word(text=entry["text"], confidence=float(entry["confidence"]), box=_corners(entry["box"]))

    def to_dict(self) -> dict[str, Any]:
        return {"text": self.text, "confidence": self.confidence, "box": [list(p) for p in self.box]}


@dataclass(frozen=True)
class Line:
    """One text line. ``box`` holds four (x, y) corners in image pixels, in the
    detector's corner order; ``confidence`` is the recogniser's mean character
    probability in [0, 1]; ``angle`` is 180 when the line was read turned
    upside down, else 0; ``words`` are its words in reading order. Lines
    compare by text, confidence, box and angle: the words follow from them."""

    text: str
    confidence: float
    box: tuple[Point, ...]
    angle: int = 0
    words: tuple[Word, ...] = field(default=(), compare=False)

    @staticmethod
    def from_core(entry: dict) -> "Line":
        return Line(text=entry["text"], confidence=float(entry["confidence"]), box=_corners(entry["box"]),
                    angle=int(entry.get("angle", 0)),
                    words=tuple(Word.from_core(word) for word in entry.get("words", ())))

    def to_dict(self) -> dict[str, Any]:
        return {"text": self.text, "confidence": self.confidence, "box": [list(p) for p in self.box],
                "angle": self.angle, "words": [word.to_dict() for word in self.words]}


@dataclass(frozen=True)
class Block:
    """A paragraph or column: lines that read together, in reading order.
    ``box`` is (x0, y0, x1, y1) in image pixels."""

    box: Rect
    lines: tuple[Line, ...]

    @staticmethod
    def around(lines: Sequence[Line]) -> "Block":
        """One block holding `lines` (at least one), boxed by their corners."""
        if not lines:
            raise ValueError("a block needs at least one line")
        return Block(box=bounding_rect(p for line in lines for p in line.box), lines=tuple(lines))


@dataclass(frozen=True)
class Page:
    """The lines of one image, in reading order.

    ``width`` and ``height`` are the image's size in pixels (0 when unknown:
    a page built by hand); ``dpi`` its resolution when the image says;
    ``blocks`` its lines grouped into paragraphs or columns, in reading order
    (default: one block of every line; none for a page without lines), whose
    lines, one after the other, are ``lines``. ``lang`` is the language it
    was read in ('vi', 'en'; '' when unknown) and ``image`` the file it was
    read from, when it was read from one (left out of comparisons).
    """

    lines: list[Line]
    width: int = 0
    height: int = 0
    dpi: Optional[float] = None
    blocks: tuple[Block, ...] = ()
    lang: str = ""
    image: Optional[str] = field(default=None, compare=False)
    # Draws the lines on the image they were read from (see ``draw``); None
    # when the page was built by hand.
    _render: Optional[Callable[[list[dict]], np.ndarray]] = field(default=None, repr=False, compare=False)

    def __post_init__(self) -> None:
        if not self.blocks and self.lines:
            object.__setattr__(self, "blocks", (Block.around(self.lines),))
        in_blocks = [line for block in self.blocks for line in block.lines]
        if in_blocks != list(self.lines):
            raise ValueError(f"a page's blocks must hold its lines in order: {len(in_blocks)} lines in "
                             f"{len(self.blocks)} blocks, {len(self.lines)} on the page")

    @property
    def text(self) -> str:
        """The lines' texts, one per line, joined by newlines."""
        return "\n".join(line.text for line in self.lines)

    def __iter__(self) -> Iterator[Line]:
        return iter(self.lines)

    def __len__(self) -> int:
        return len(self.lines)

    def to_dict(self) -> dict[str, Any]:
        """The page as JSON-ready values; each block lists its lines as indices into ``lines``."""
        blocks, first = [], 0
        for block in self.blocks:
            blocks.append({"box": list(block.box), "lines": list(range(first, first + len(block.lines)))})
            first += len(block.lines)
        return {"text": self.text, "width": self.width, "height": self.height, "dpi": self.dpi, "lang": self.lang,
                "lines": [line.to_dict() for line in self.lines], "blocks": blocks}

    def to_json(self, **kwargs: Any) -> str:
        kwargs.setdefault("ensure_ascii", False)
        return json.dumps(self.to_dict(), **kwargs)

    def to_hocr(self, title: str = "") -> str:
        """This page as an hOCR document (see ``tarq.formats``)."""
        from .formats import render

        return render([self], "hocr", title=title)

    def to_alto(self, title: str = "") -> str:
        """This page as an ALTO v4 document (see ``tarq.formats``)."""
        from .formats import render

        return render([self], "alto", title=title)

    def draw(self) -> np.ndarray:
        """A copy of the image the page was read from with each line's box and
        text drawn on it, as the engine's annotated image: (H, W, 3) uint8
        R, G, B. A page read from a path decodes the file again."""
        if self._render is None:
            raise ValueError("this page has no image to draw on: only pages returned by Engine can draw")
        return self._render([line.to_dict() for line in self.lines])
