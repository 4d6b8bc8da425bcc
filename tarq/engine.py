"""``tarq.Engine``: the Python face of the OCR engine.

    engine = tarq.Engine()                 # weights from tarq.locations.user_weights_dir()
    page = engine.read("scan.png")         # or bytes, a numpy array, a PIL image
    print(page.text)

One engine keeps its models loaded between calls; make one per thread for
parallel reading (an engine runs its calls one at a time).
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Iterable, Iterator, Optional, Union

from . import documents, layout, names
from .images import CHANNEL_ORDERS, ImageInput, image_dpi, to_rgb
from .locations import user_weights_dir
from .results import Block, Line, Page

LANGUAGES = ("vi", "en")
COMMON_FILES = names.COMMON_FILES
LANGUAGE_FILES = {"vi": names.VIETNAMESE_FILES, "en": names.ENGLISH_FILES}
HOW_TO_GET_WEIGHTS = "build them with `python3 -m tarq.weights` (writes {default}) or pass Engine(weights=DIR)"


def missing_weights(directory: Union[str, "os.PathLike[str]"], lang: str) -> list[str]:
    """The files `lang` needs that `directory` lacks."""
    needed = COMMON_FILES + LANGUAGE_FILES[lang]
    return [name for name in needed if not os.path.isfile(os.path.join(directory, name))]


def _check_lang(lang: str) -> str:
    if lang not in LANGUAGES:
        raise ValueError(f"lang must be 'vi' or 'en', got {lang!r}")
    return lang


def _size(rgb) -> tuple[int, int]:
    return int(rgb.shape[1]), int(rgb.shape[0])


def _check_channels(channels: str) -> str:
    if channels not in CHANNEL_ORDERS:
        raise ValueError(f"channels must be 'rgb' or 'bgr', got {channels!r}")
    return channels


class Engine:
    """OCR over the weights in `weights` (default: ``user_weights_dir()``).

    `lang` ('vi' or 'en') is the language every call reads unless it names
    another. `threads` is the inference threads per model (default: the cores
    this process may run on). Raises FileNotFoundError, saying how to get
    them, when the weights for `lang` are missing.
    """

    def __init__(self, weights: Union[str, "os.PathLike[str]", None] = None, lang: str = "vi",
                 threads: Optional[int] = None) -> None:
        self.lang = _check_lang(lang)
        self.weights = Path(weights) if weights is not None else user_weights_dir()
        missing = missing_weights(self.weights, lang)
        if missing:
            where = "is not a directory" if not self.weights.is_dir() else f"lacks {', '.join(missing)}"
            raise FileNotFoundError(f"the TARQ weights for lang={lang!r} are missing: {self.weights} {where}; "
                                    + HOW_TO_GET_WEIGHTS.format(default=user_weights_dir()))
        if threads is not None and (isinstance(threads, bool) or not isinstance(threads, int) or threads < 1):
            raise ValueError(f"threads must be a whole number >= 1 or None, got {threads!r}")

        import _tarq_core

        self._core_module = _tarq_core
        self._core = _tarq_core.OcrEngine(str(self.weights))
        if threads is not None:
            self._core.configure(threads=threads)

    def _lang(self, lang: Optional[str]) -> str:
        return self.lang if lang is None else _check_lang(lang)

    def _rgb(self, image: ImageInput, channels: str):
        return to_rgb(image, self._core_module.decode_image, _check_channels(channels))

    def _page(self, entries: list[dict], render, size: tuple[int, int], lang: str, dpi: Optional[float],
              image: Optional[str] = None) -> Page:
        return page_in_reading_order([Line.from_core(entry) for entry in entries], render, size, dpi, lang, image)

    def _renderer(self, rgb):
        return lambda lines: self._core.annotate_array(rgb, lines)

    def read(self, image: ImageInput, lang: Optional[str] = None, channels: str = "rgb") -> Page:
        """The text lines of `image` in reading order.

        `image` is a path, encoded bytes, a numpy array ((H, W) grey,
        (H, W, 3) R, G, B or (H, W, 4) R, G, B, A, uint8; ``channels='bgr'``
        for OpenCV's order) or a PIL image. A path is read exactly as
        ``_tarq_core.OcrEngine.extract`` reads it.
        """
        lang = self._lang(lang)
        _check_channels(channels)
        if isinstance(image, (str, os.PathLike)):
            path = os.fspath(image)
            if not os.path.isfile(path):
                raise FileNotFoundError(f"no such image file: {path}")
            read = self._core.extract_page(path, lang)
            return self._page(read["lines"], lambda lines: self._core.annotate_array(self._rgb(path, "rgb"), lines),
                              (read["width"], read["height"]), lang, image_dpi(path), image=path)
        rgb = self._rgb(image, channels)
        return self._page(self._core.extract_array(rgb, lang), self._renderer(rgb), _size(rgb), lang,
                          image_dpi(image))

    def read_document(self, path: Union[str, "os.PathLike[str]"], lang: Optional[str] = None,
                      dpi: float = 300) -> Iterator[Page]:
        """The pages of a PDF (rendered at `dpi`) or of a multi-page TIFF (or
        any image file), one ``Page`` each, read one at a time as the
        iterator is advanced; each page has its size, its dpi and its blocks.
        The file is checked whole first: a damaged, encrypted or unknown
        file raises ValueError here, before any page is read."""
        lang = self._lang(lang)
        return self._document_pages(documents.pages(path, dpi), lang, os.fspath(path))

    def _document_pages(self, images: Iterator[documents.PageImage], lang: str, path: str) -> Iterator[Page]:
        for page in images:
            rgb = page.image
            yield self._page(self._core.extract_array(rgb, lang), self._renderer(rgb), _size(rgb), lang, page.dpi,
                             image=path)

    def read_many(self, images: Iterable[ImageInput], lang: Optional[str] = None, channels: str = "rgb") -> list[Page]:
        """``read`` over several images, one page each in the same order. The
        line crops of all the images go to the classifier and the recogniser
        together. English lines are batched with lines of similar shape and
        padded to the widest of their batch, so a line's confidence (rarely
        its text) may differ slightly from ``read`` of its image alone;
        Vietnamese lines read the same either way."""
        lang = self._lang(lang)
        images = list(images)
        arrays = [self._rgb(image, channels) for image in images]
        if not arrays:
            return []
        pages = self._core.extract_arrays(arrays, lang)
        return [self._page(entries, self._renderer(rgb), _size(rgb), lang, image_dpi(image),
                           image=os.fspath(image) if isinstance(image, (str, os.PathLike)) else None)
                for entries, rgb, image in zip(pages, arrays, images)]

    def read_line(self, image: ImageInput, lang: Optional[str] = None, channels: str = "rgb") -> Line:
        """`image` read as one text line, with no detection (as Tesseract's
        single-line mode): for an image that is already a line crop. The
        line's box is the whole image."""
        lang = self._lang(lang)
        return Line.from_core(self._core.read_line_array(self._rgb(image, channels), lang))

    recognize = read_line

    def configure(self, **settings) -> None:
        """Changes the engine's settings by keyword; see ``_tarq_core.OcrEngine.configure``."""
        self._core.configure(**settings)

    def options(self) -> dict:
        return self._core.options()


def page_in_reading_order(lines: list[Line], render=None, size: Optional[tuple[int, int]] = None,
                          dpi: Optional[float] = None, lang: str = "", image: Optional[str] = None) -> Page:
    """A page of `lines` in block reading order (see ``tarq.layout``). `size`
    is the image's (width, height) in pixels; None takes the lines' extent."""
    if size is None:
        size = (max((x for line in lines for x, _ in line.box), default=0) + 1,
                max((y for line in lines for _, y in line.box), default=0) + 1)
    width, height = int(size[0]), int(size[1])
    grouped = layout.blocks(lines, width, height) if lines else []
    return Page([line for block in grouped for line in block], width=width, height=height, dpi=dpi,
                blocks=tuple(Block.around(block) for block in grouped), lang=lang, image=image, _render=render)
