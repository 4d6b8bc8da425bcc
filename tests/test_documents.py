"""Documents in: PDF pages (pypdfium2) and TIFF frames (Pillow) as page
images, bad files refused before any page, Engine.read_document and the
`tarq` command on them (stand-in models: every line reads KNOWN_TEXT)."""

from __future__ import annotations

import io
import json

import numpy as np
import pytest
from PIL import Image

from models import KNOWN_TEXT, PAGE_RECT, PAGE_SIZE, rect_pixels
from tarq import Engine, cli, documents

pytest.importorskip("pypdfium2")
img2pdf = pytest.importorskip("img2pdf")

RED, GREEN, BLUE = (200, 30, 30), (30, 200, 30), (30, 30, 200)


def png(colour, size, dpi=None) -> bytes:
    out = io.BytesIO()
    Image.new("RGB", size, colour).save(out, "PNG", **({"dpi": (dpi, dpi)} if dpi else {}))
    return out.getvalue()


@pytest.fixture
def colour_pdf(tmp_path):
    """Two pages: red 3 x 2 inches, green 2 x 4 inches (img2pdf sizes pages by the images' dpi)."""
    path = tmp_path / "colours.pdf"
    path.write_bytes(img2pdf.convert([png(RED, (300, 200), 100), png(GREEN, (200, 400), 100)]))
    return path


def write_tiff(path, frames, dpi=None):
    images = [Image.fromarray(f) if isinstance(f, np.ndarray) else Image.new("RGB", (120, 80), f) for f in frames]
    images[0].save(path, "TIFF", save_all=True, append_images=images[1:], compression="tiff_deflate",
                   **({"dpi": (dpi, dpi)} if dpi else {}))
    return path


def mean_colour(page) -> tuple[int, ...]:
    return tuple(int(round(c)) for c in page.image.reshape(-1, 3).mean(axis=0))


def test_pdf_pages_are_rendered_at_the_dpi_asked(colour_pdf):
    got = list(documents.pages(colour_pdf, dpi=50))
    assert [(p.index, p.image.shape, p.image.dtype, p.dpi) for p in got] == [
        (0, (100, 150, 3), np.uint8, 50.0), (1, (200, 100, 3), np.uint8, 50.0)]
    # R, G, B order: a B, G, R mix-up turns the red page blue.
    assert [mean_colour(p) for p in got] == [RED, GREEN]


@pytest.mark.parametrize("dpi, expected", [(200, 200.0), (None, None)])
def test_tiff_frames_keep_their_pixels_and_dpi(tmp_path, dpi, expected):
    path = write_tiff(tmp_path / "scan.tif", [RED, GREEN, BLUE], dpi)
    got = list(documents.pages(path, dpi=300))
    assert [(p.index, p.image.shape, p.dpi) for p in got] == [(i, (80, 120, 3), expected) for i in range(3)]
    assert [mean_colour(p) for p in got] == [RED, GREEN, BLUE]


def test_pages_with_text_are_skipped_only_when_asked(tmp_path, colour_pdf):
    pikepdf = pytest.importorskip("pikepdf")
    path = tmp_path / "mixed.pdf"
    with pikepdf.open(colour_pdf) as pdf:
        font = pdf.make_indirect(pikepdf.Dictionary(Type=pikepdf.Name.Font, Subtype=pikepdf.Name.Type1,
                                                    BaseFont=pikepdf.Name.Helvetica))
        page = pdf.pages[1]
        page.Resources = pikepdf.Dictionary(Font=pikepdf.Dictionary(F1=font), XObject=page.Resources.XObject)
        page.contents_add(pdf.make_stream(b"BT /F1 24 Tf 20 20 Td (born digital) Tj ET"), prepend=False)
        pdf.save(path)
    assert [p.index for p in documents.pages(path, dpi=20)] == [0, 1]
    assert [p.index for p in documents.pages(path, dpi=20, skip_text_pages=True)] == [0]


def _damaged(tmp_path, kind: str):
    pdf = img2pdf.convert([png(RED, (300, 200), 100)] * 3)
    path = tmp_path / f"{kind}.bin"
    if kind == "truncated pdf":
        path.write_bytes(pdf[: len(pdf) // 2])
    elif kind == "pdf header, no pdf":
        path.write_bytes(b"%PDF-1.7\nnothing of a document follows\n")
    elif kind == "encrypted pdf":
        pikepdf = pytest.importorskip("pikepdf")
        source = tmp_path / "plain.pdf"
        source.write_bytes(pdf)
        with pikepdf.open(source) as document:
            document.save(path, encryption=pikepdf.Encryption(user="secret", owner="secret"))
    elif kind == "truncated tiff":
        write_tiff(path, [RED, GREEN, BLUE])
        data = path.read_bytes()
        path.write_bytes(data[: len(data) - 100])
    elif kind == "text file":
        path.write_text("not an image\n")
    elif kind == "empty file":
        path.write_bytes(b"")
    return path


@pytest.mark.parametrize("kind, reason", [
    ("truncated pdf", "Data format error"), ("pdf header, no pdf", "Data format error"),
    ("encrypted pdf", "encrypted"), ("truncated tiff", ""), ("text file", "cannot identify"),
    ("empty file", "cannot identify")])
def test_bad_documents_are_refused_before_any_page(tmp_path, kind, reason):
    path = _damaged(tmp_path, kind)
    # Raised by the call itself: no page is ever handed out.
    with pytest.raises(ValueError, match=f"^Cannot read document: {path}: .*{reason}"):
        documents.pages(path)


@pytest.mark.parametrize("dpi", [0, -72, 10_000, True, "300"])
def test_dpi_must_be_sensible(colour_pdf, dpi):
    with pytest.raises(ValueError, match="dpi must be"):
        documents.pages(colour_pdf, dpi=dpi)


def test_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError, match="no such document file"):
        documents.pages(tmp_path / "absent.pdf")


# -- through the engine and the command ---------------------------------------

@pytest.fixture
def text_tiff(tmp_path):
    """Two pages of the stand-in page: one line, then two lines."""
    second = (PAGE_RECT[0], 300, PAGE_RECT[2], 319)
    frames = [rect_pixels(PAGE_SIZE, [PAGE_RECT]), rect_pixels(PAGE_SIZE, [PAGE_RECT, second])]
    return str(write_tiff(tmp_path / "scan.tif", frames, dpi=150))


def test_read_document_gives_a_page_per_page(weights_dir, text_tiff):
    engine = Engine(weights_dir, lang="en")
    pages = list(engine.read_document(text_tiff))
    assert [([line.text for line in p.lines], p.width, p.height, p.dpi) for p in pages] == [
        ([KNOWN_TEXT], 640, 480, 150.0), ([KNOWN_TEXT] * 2, 640, 480, 150.0)]
    assert [[len(b.lines) for b in p.blocks] for p in pages] == [[1], [1, 1]]
    # The same pixels read as one image give the same lines.
    assert engine.read(rect_pixels(PAGE_SIZE, [PAGE_RECT])).lines == pages[0].lines


def test_read_document_refuses_a_bad_file_at_the_call(weights_dir, tmp_path):
    engine = Engine(weights_dir, lang="en")
    with pytest.raises(ValueError, match="Cannot read document"):
        engine.read_document(_damaged(tmp_path, "truncated tiff"))
    with pytest.raises(ValueError, match="lang must be"):
        engine.read_document(_damaged(tmp_path, "truncated tiff"), lang="fr")


def test_command_prints_every_page(capsys, weights_dir, text_tiff, tmp_path):
    status = cli.main([text_tiff, "--lang", "en", "--weights", weights_dir])
    out, err = capsys.readouterr()
    assert (status, out.split("\n"), err) == (0, [KNOWN_TEXT, "\f", KNOWN_TEXT, KNOWN_TEXT, ""], "")

    bad = str(_damaged(tmp_path, "truncated pdf"))
    status = cli.main(["--json", text_tiff, bad, "--lang", "en", "--weights", weights_dir])
    out, err = capsys.readouterr()
    records = [json.loads(line) for line in out.splitlines()]
    assert [(r["image"], r["page"], len(r["lines"])) for r in records] == [(text_tiff, 1, 1), (text_tiff, 2, 2)]
    assert status == 1 and err.startswith(f"tarq: {bad}: Cannot read document")

    # --format: one document, a page of it per page of the file.
    status = cli.main([text_tiff, "--format", "hocr", "--lang", "en", "--weights", weights_dir])
    out, err = capsys.readouterr()
    assert (status, err, out.count("class='ocr_page'") + out.count('class="ocr_page"')) == (0, "", 2)
