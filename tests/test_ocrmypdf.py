"""The OCRmyPDF plugin on scanned-style PDFs: pages of text drawn at 300 dpi,
made an image-only PDF by img2pdf, given a text layer by `ocrmypdf --plugin
tarq.ocrmypdf`; the layer, read back by pypdfium2, must be as right as the
engine's own reading of the same pages."""

from __future__ import annotations

import io
import os
import subprocess
import sys
import unicodedata
from pathlib import Path

import pytest
from PIL import Image, ImageDraw

from real_weights import REPO, cer, font, real_weights  # noqa: F401

pytest.importorskip("ocrmypdf")
pdfium = pytest.importorskip("pypdfium2")
img2pdf = pytest.importorskip("img2pdf")

DPI = 300
TEXT = {
    "eng": ["Minutes of the library committee, March meeting",
            "The reading room opens at nine on weekdays.",
            "Members may borrow six books for three weeks."],
    "vie": ["Biên bản họp hội đồng thư viện tháng Ba",
            "Phòng đọc mở cửa lúc chín giờ các ngày thường.",
            "Bạn đọc được mượn sáu cuốn sách trong ba tuần."],
}
FONTS = ("dejavu/DejaVuSerif.ttf", "liberation2/LiberationSans-Regular.ttf")
# The text layer may lose a little to OCRmyPDF's own handling of words (a
# space, a joined word), never a reading.
MARGIN = 0.02


def draw(lines: list[str], face: str) -> Image.Image:
    """An A5-wide strip of a page at 300 dpi, 12 pt type."""
    typeface = font(face, 50)
    image = Image.new("RGB", (1748, 200 + 110 * len(lines)), "white")
    canvas = ImageDraw.Draw(image)
    for i, line in enumerate(lines):
        canvas.text((150, 120 + 110 * i), line, font=typeface, fill="black")
    return image


def normal(text: str) -> str:
    return " ".join(unicodedata.normalize("NFC", text).split())


def program_env() -> dict:
    import _tarq_core

    path = os.pathsep.join([os.path.dirname(_tarq_core.__file__), str(REPO), os.environ.get("PYTHONPATH", "")])
    return {**os.environ, "PYTHONPATH": path}


def ocrmypdf(*args, cwd) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "ocrmypdf", "--plugin", "tarq.ocrmypdf", "--jobs", "2", *args],
                          cwd=cwd, env=program_env(), capture_output=True, text=True, timeout=600)


@pytest.fixture(scope="module")
def weights(real_weights):  # noqa: F811
    missing = [n for n in ("model_encoder.onnx", "model_decoder.onnx", "vocab.json")
               if not (Path(real_weights) / n).is_file()]
    if missing:
        pytest.skip(f"{real_weights} lacks the Vietnamese model: {missing}")
    return real_weights


@pytest.mark.parametrize("language, lang", [("eng", "en"), ("vie", "vi")])
def test_text_layer_reads_as_the_engine(tmp_path, weights, language, lang):
    import tarq

    pages = [draw(TEXT[language], face) for face in FONTS]
    encoded = []
    for page in pages:
        out = io.BytesIO()
        page.save(out, "PNG", dpi=(DPI, DPI))
        encoded.append(out.getvalue())
    scanned = tmp_path / "scan.pdf"
    scanned.write_bytes(img2pdf.convert(encoded))
    assert not pdfium.PdfDocument(scanned)[0].get_textpage().get_text_range().strip()  # image only

    done = ocrmypdf("-l", language, "--tarq-weights", weights, "scan.pdf", "searchable.pdf", cwd=tmp_path)
    assert done.returncode == 0, done.stderr[-2000:]

    truth = normal("\n".join(TEXT[language]))
    document = pdfium.PdfDocument(tmp_path / "searchable.pdf")
    assert len(document) == len(pages)
    layer = [cer(normal(document[i].get_textpage().get_text_range()), truth) for i in range(len(pages))]
    engine = tarq.Engine(weights, lang=lang, threads=2)
    own = [cer(normal(engine.read(page).text), truth) for page in pages]
    assert max(own) < 0.05  # the pages are easy: a failing engine fails here, not in the comparison
    assert all(got <= mine + MARGIN for got, mine in zip(layer, own)), (layer, own)


@pytest.mark.parametrize("language", ["fra", "eng+vie"])
def test_other_languages_are_refused(tmp_path, weights, language):
    Image.new("RGB", (200, 100), "white").save(tmp_path / "blank.png", dpi=(DPI, DPI))
    (tmp_path / "blank.pdf").write_bytes(img2pdf.convert(str(tmp_path / "blank.png")))
    done = ocrmypdf("-l", language, "--tarq-weights", weights, "blank.pdf", "out.pdf", cwd=tmp_path)
    assert done.returncode != 0
    assert "TARQ reads one language at a time, eng or vie" in done.stderr
    assert not (tmp_path / "out.pdf").exists()
