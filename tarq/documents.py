"""Documents to page images: PDF (rasterised by pypdfium2, the ``pdf`` extra)
and TIFF or any other image Pillow opens, every frame of it.

    for page in pages("scan.pdf", dpi=300):
        page.image   # (H, W, 3) uint8 R, G, B
        page.index   # 0-based page number in the file
        page.dpi     # pixels per inch, None when an image file names none

Pages are made one at a time as the iterator is advanced, so a long file
never holds more than the page being read in memory. The whole file is
checked when `pages` is called, before any page is given: a damaged,
truncated, encrypted or unknown file raises ``ValueError`` ("Cannot read
document: ...") then, and no page of it is ever handed out.
"""

from __future__ import annotations

import os
import warnings
from dataclasses import dataclass
from typing import TYPE_CHECKING, Iterator, Optional, Union

if TYPE_CHECKING:
    import numpy as np

PDF_MAGIC = b"%PDF-"
# A page larger than this many pixels (A0 at 300 dpi is 140 million) is
# refused rather than rendered into gigabytes.
MAX_PAGE_PIXELS = 200_000_000
POINTS_PER_INCH = 72.0
ERROR = "Cannot read document: "

PathLike = Union[str, "os.PathLike[str]"]


@dataclass(frozen=True)
class PageImage:
    """One page: its pixels ((H, W, 3) uint8 R, G, B), its 0-based index in
    the file, and its resolution in pixels per inch (None when unknown)."""

    image: np.ndarray
    index: int
    dpi: Optional[float]


TIFF_MAGIC = (b"II*\x00", b"MM\x00*")


def is_pdf(path: PathLike) -> bool:
    with open(path, "rb") as f:
        # PDF readers accept the header anywhere in the first kilobyte.
        return PDF_MAGIC in f.read(1024)


def is_document(path: PathLike) -> bool:
    """Whether `path` is a regular file holding a PDF or a TIFF (the formats
    that hold several pages); False for other files and anything unreadable."""
    try:
        if not os.path.isfile(path):
            return False
        with open(path, "rb") as f:
            head = f.read(1024)
    except OSError:
        return False
    return PDF_MAGIC in head or head[:4] in TIFF_MAGIC


def pages(path: PathLike, dpi: float = 300, *, skip_text_pages: bool = False) -> Iterator[PageImage]:
    """The pages of the PDF or image file at `path`, in file order.

    PDF pages are rendered at `dpi`; with `skip_text_pages` a PDF page that
    already carries text is left out (its index is skipped). Image frames
    keep their own pixels and the file's resolution when it names one.
    Raises FileNotFoundError for a missing file and ValueError for a file
    that is not a readable document.
    """
    if isinstance(dpi, bool) or not isinstance(dpi, (int, float)) or not 18 <= dpi <= 2400:
        raise ValueError(f"dpi must be a number from 18 to 2400, got {dpi!r}")
    path = os.fspath(path)
    if not os.path.isfile(path):
        raise FileNotFoundError(f"no such document file: {path}")
    if is_pdf(path):
        return _pdf_pages(path, float(dpi), skip_text_pages)
    return _image_pages(path)


# -- PDF ---------------------------------------------------------------------

def _pdfium():
    try:
        import pypdfium2
    except ImportError as error:
        raise ImportError("reading PDF needs pypdfium2: pip install 'tarq[pdf]'") from error
    return pypdfium2


def _pdf_pages(path: str, dpi: float, skip_text_pages: bool) -> Iterator[PageImage]:
    pdfium = _pdfium()
    try:
        document = pdfium.PdfDocument(path)
    except pdfium.PdfiumError as error:
        # pdfium's load error 4 is FPDF_ERR_PASSWORD.
        reason = "it is encrypted and needs a password" if error.err_code == 4 else str(error)
        raise ValueError(f"{ERROR}{path}: {reason}") from None
    try:
        count = len(document)
        if count == 0:
            raise ValueError(f"{ERROR}{path}: the PDF has no pages")
        scale = dpi / POINTS_PER_INCH
        for i in range(count):
            # Loading each page now finds a broken page tree before any page
            # is rendered; a page object is small.
            page = _load_page(document, i, path)
            w, h = page.get_size()
            page.close()
            if w * scale * h * scale > MAX_PAGE_PIXELS:
                raise ValueError(f"{ERROR}{path}: page {i + 1} is {w / 72:.0f} x {h / 72:.0f} inches, "
                                 f"over {MAX_PAGE_PIXELS} pixels at {dpi:g} dpi")
    except BaseException:
        document.close()
        raise
    return _render_pdf(document, path, count, dpi, skip_text_pages)


def _load_page(document, i: int, path: str):
    pdfium = _pdfium()
    try:
        return document[i]
    except pdfium.PdfiumError as error:
        raise ValueError(f"{ERROR}{path}: page {i + 1} is damaged ({error})") from None


def _has_text(page) -> bool:
    text = page.get_textpage()
    try:
        return bool(text.get_text_range().strip())
    finally:
        text.close()


def _render_pdf(document, path: str, count: int, dpi: float, skip_text_pages: bool) -> Iterator[PageImage]:
    import numpy as np

    pdfium = _pdfium()
    try:
        for i in range(count):
            page = _load_page(document, i, path)
            try:
                if skip_text_pages and _has_text(page):
                    continue
                try:
                    bitmap = page.render(scale=dpi / POINTS_PER_INCH, rev_byteorder=True,
                                         fill_color=(255, 255, 255, 255))
                except pdfium.PdfiumError as error:
                    raise ValueError(f"{ERROR}{path}: page {i + 1} cannot be rendered ({error})") from None
                try:
                    image = np.array(bitmap.to_numpy()[:, :, :3], dtype=np.uint8, copy=True)
                finally:
                    bitmap.close()
            finally:
                page.close()
            yield PageImage(image, i, dpi)
    finally:
        document.close()


# -- images (TIFF and the rest) ----------------------------------------------

def _image_dpi(image) -> Optional[float]:
    found = image.info.get("dpi")
    if not found:
        return None
    x = float(found[0])
    return x if x > 1 else None  # 0 or 1 means "not set" to many writers


def _pillow_error(error: Exception) -> str:
    """Pillow's message, or the kind of error when it gives none."""
    return str(error) or type(error).__name__


def _image_pages(path: str) -> Iterator[PageImage]:
    from PIL import Image

    too_large = None  # the first frame over MAX_PAGE_PIXELS
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            with Image.open(path) as image:
                count = getattr(image, "n_frames", 1)
                for i in range(count):
                    # Decoding every frame now is what finds truncated data;
                    # the frames are made again one at a time below.
                    image.seek(i)
                    if image.width * image.height > MAX_PAGE_PIXELS:
                        too_large = i
                        break
                    image.load()
    except MemoryError:
        raise
    except Exception as error:  # noqa: BLE001 - what Pillow raises for a broken file varies by format and release
        raise ValueError(f"{ERROR}{path}: {_pillow_error(error)}") from None
    if too_large is not None:
        raise ValueError(f"{ERROR}{path}: frame {too_large + 1} has over {MAX_PAGE_PIXELS} pixels")
    # Pillow only warns of a file that ends early; other warnings (odd
    # metadata) leave the pixels whole.
    short = [w for w in caught if "runcated" in str(w.message)]
    if short:
        raise ValueError(f"{ERROR}{path}: {short[0].message}")
    return _frames(path, count)


def _frames(path: str, count: int) -> Iterator[PageImage]:
    import numpy as np
    from PIL import Image

    with Image.open(path) as image:
        for i in range(count):
            try:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")  # heard and judged when the file was checked
                    image.seek(i)
                    rgb = np.ascontiguousarray(np.asarray(image.convert("RGB"), dtype=np.uint8))
            except MemoryError:
                raise
            except Exception as error:  # noqa: BLE001 - the file changed since it was checked
                raise ValueError(f"{ERROR}{path}: frame {i + 1}: {_pillow_error(error)}") from None
            yield PageImage(rgb, i, _image_dpi(image))
