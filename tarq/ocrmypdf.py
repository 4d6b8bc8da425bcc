"""OCRmyPDF plugin: TARQ reads the pages, OCRmyPDF makes the searchable PDF.

    ocrmypdf --plugin tarq.ocrmypdf -l vie in.pdf out.pdf     # or -l eng
    ocrmypdf --plugin tarq.ocrmypdf --tarq-weights DIR -l eng in.pdf out.pdf

Needs the ``ocrmypdf`` extra (``pip install 'tarq[ocrmypdf]'``). OCRmyPDF's
language codes map to the engine's: eng to 'en', vie to 'vi'; any other, or
more than one, is refused before any page is read. The weights come from
``--tarq-weights`` or, without it, from where ``tarq.Engine()`` finds them.

OCRmyPDF runs pages in worker processes; each worker loads one engine, on its
first page, and keeps it. The engine hands OCRmyPDF a tree of its page,
blocks, lines and words (``generate_ocr``), and OCRmyPDF's own renderers lay
the invisible text over the page image; no PDF is written here. Coordinates
are the page image's pixels, as OCRmyPDF gives it.
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any, Optional

from ocrmypdf import BoundingBox, OcrClass, OcrElement, OcrEngine, OrientationConfidence, hookimpl
from ocrmypdf.exceptions import BadArgsError, MissingDependencyError

from . import __version__
from .engine import Engine, missing_weights
from .locations import user_weights_dir

LANGUAGES = {"eng": "en", "vie": "vi"}
# How far the baseline sits above the bottom of a line box, as a share of the
# box's height: the engine's boxes are grown to hold the marks below letters.
BASELINE_RISE = 0.22

_engines: dict[str, Engine] = {}  # one per weights directory, per process


def _weights(options: Any) -> Path:
    chosen = getattr(options, "tarq_weights", None)
    return Path(chosen) if chosen else user_weights_dir()


def _language(options: Any) -> str:
    asked = list(getattr(options, "languages", None) or ["eng"])
    if len(asked) != 1 or asked[0] not in LANGUAGES:
        raise BadArgsError(f"TARQ reads one language at a time, eng or vie; got -l {'+'.join(asked)}")
    return LANGUAGES[asked[0]]


def _threads(options: Any) -> int:
    # OCRmyPDF runs a page per worker: the cores are shared out, not each
    # taken by every worker.
    cores = len(os.sched_getaffinity(0))
    jobs = getattr(options, "jobs", None) or cores
    return max(1, cores // max(1, jobs))


def _engine(options: Any) -> Engine:
    weights = _weights(options)
    key = str(weights.resolve())
    if key not in _engines:
        _engines[key] = Engine(weights, lang=_language(options), threads=_threads(options))
    return _engines[key]


@hookimpl
def add_options(parser) -> None:
    group = parser.add_argument_group("TARQ", "Options of the TARQ OCR engine")
    group.add_argument("--tarq-weights", metavar="DIR", default=None,
                       help=f"TARQ weights directory (default: {user_weights_dir()})")


@hookimpl
def check_options(options) -> None:
    lang = _language(options)
    weights = _weights(options)
    missing = missing_weights(weights, lang) if weights.is_dir() else ["the directory itself"]
    if missing:
        raise MissingDependencyError(f"TARQ weights for {lang!r} are missing in {weights}: {', '.join(missing)} "
                                     "(build them with `python3 -m tarq.weights` or pass --tarq-weights DIR)")


@hookimpl
def get_ocr_engine(options) -> Optional[OcrEngine]:
    # Leave the page to Tesseract, or to no engine, when that is asked for.
    if options is not None and getattr(options, "ocr_engine", "auto") in ("tesseract", "none"):
        return None
    return TarqOcrEngine()


def _box(points) -> tuple[int, int, int, int]:
    xs = [x for x, _ in points]
    ys = [y for _, y in points]
    return min(xs), min(ys), max(xs), max(ys)


def _words(line) -> list[tuple[str, tuple[int, int, int, int]]]:
    """The line's words with boxes: the engine's own word boxes when the line
    has them, else its text split at spaces with the box's width shared by
    character count (a space counts as one)."""
    given = getattr(line, "words", ())
    if given:
        return [(word.text, _box(word.box)) for word in given if word.text.strip()]
    x0, y0, x1, y1 = _box(line.box)
    words = line.text.split()
    if not words:
        return []
    per_char = (x1 - x0) / max(len(" ".join(words)), 1)
    out, start = [], 0
    for word in words:
        left = x0 + start * per_char
        out.append((word, (round(left), y0, round(left + len(word) * per_char), y1)))
        start += len(word) + 1
    return out


def page_tree(page, width: int, height: int, dpi: float, page_number: int) -> OcrElement:
    """OCRmyPDF's tree of a ``tarq.Page``: a paragraph per block, then its
    lines and their words, in the page's reading order."""
    from ocrmypdf import Baseline

    paragraphs = []
    for block in page.blocks:
        lines = []
        for line in block.lines:
            words = [OcrElement(ocr_class=OcrClass.WORD, bbox=BoundingBox(*box), text=text,
                                confidence=line.confidence) for text, box in _words(line)]
            if not words:
                continue
            x0, y0, x1, y1 = _box(line.box)
            lines.append(OcrElement(ocr_class=OcrClass.LINE, bbox=BoundingBox(x0, y0, x1, y1), children=words,
                                    baseline=Baseline(0.0, -round(BASELINE_RISE * (y1 - y0)))))
        if lines:
            paragraphs.append(OcrElement(ocr_class=OcrClass.PARAGRAPH, bbox=BoundingBox(*block.box), children=lines))
    return OcrElement(ocr_class=OcrClass.PAGE, bbox=BoundingBox(0, 0, width, height), dpi=dpi,
                      page_number=page_number, children=paragraphs)


def _image_dpi(path: Path) -> tuple[int, int, float]:
    from PIL import Image

    with Image.open(path) as image:
        dpi = image.info.get("dpi") or (300, 300)
        return image.width, image.height, float(dpi[0]) or 300.0


def _read(input_file: Path, options) -> tuple[Any, int, int, float]:
    width, height, dpi = _image_dpi(input_file)
    page = _engine(options).read(input_file, lang=_language(options))
    return page, width, height, dpi


def _text(page) -> str:
    # Blocks apart by a blank line, as a sidecar of paragraphs reads.
    return "\n\n".join("\n".join(line.text for line in block.lines) for block in page.blocks) + "\n"


class TarqOcrEngine(OcrEngine):
    """TARQ as OCRmyPDF's engine: English and Vietnamese, one at a time."""

    @staticmethod
    def version() -> str:
        return __version__

    @staticmethod
    def creator_tag(options) -> str:
        return f"TARQ {__version__}"

    def __str__(self) -> str:
        return f"TARQ {__version__}"

    @staticmethod
    def languages(options) -> set[str]:
        return set(LANGUAGES)

    @staticmethod
    def get_orientation(input_file: Path, options) -> OrientationConfidence:
        # The engine turns upside-down lines and pages itself while reading.
        return OrientationConfidence(angle=0, confidence=0.0)

    @staticmethod
    def get_deskew(input_file: Path, options) -> float:
        return 0.0

    @staticmethod
    def supports_generate_ocr() -> bool:
        return True

    @staticmethod
    def generate_ocr(input_file: Path, options, page_number: int = 0) -> tuple[OcrElement, str]:
        page, width, height, dpi = _read(Path(input_file), options)
        return page_tree(page, width, height, dpi, page_number), _text(page)

    @staticmethod
    def generate_hocr(input_file: Path, output_hocr: Path, output_text: Path, options) -> None:
        page, _, _, _ = _read(Path(input_file), options)
        Path(output_hocr).write_text(page.to_hocr(), encoding="utf-8")
        Path(output_text).write_text(_text(page), encoding="utf-8")

    @staticmethod
    def generate_pdf(input_file: Path, output_pdf: Path, output_text: Path, options) -> None:
        from ocrmypdf.font import MultiFontManager
        from ocrmypdf.fpdf_renderer import Fpdf2PdfRenderer

        page, width, height, dpi = _read(Path(input_file), options)
        tree = page_tree(page, width, height, dpi, 0)
        Fpdf2PdfRenderer(tree, dpi, MultiFontManager(), invisible_text=True).render(Path(output_pdf))
        Path(output_text).write_text(_text(page), encoding="utf-8")
