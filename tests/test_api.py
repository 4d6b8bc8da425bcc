"""The Python API (tarq.Engine): every kind of image it takes, typed results,
batches across images, one-line reading, the weights it finds by itself and
the errors it raises. Most cases run on stand-in models (every line reads
KNOWN_TEXT); the batch and one-line cases also run on the real models."""

from __future__ import annotations

import io
import json
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import tarq
from models import KNOWN_TEXT, PAGE_BOX, PAGE_RECT, PAGE_SIZE, rect_pixels, write_weights_dir
from real_weights import REPO, real_weights  # noqa: F401

SAMPLES = REPO / "samples"


@pytest.fixture(scope="module")
def engine(tmp_path_factory) -> tarq.Engine:
    return tarq.Engine(write_weights_dir(tmp_path_factory.mktemp("weights")), lang="en")


def page_pixels(channels: int = 3) -> np.ndarray:
    return rect_pixels(PAGE_SIZE, [PAGE_RECT], channels)


def as_png(pixels: np.ndarray) -> bytes:
    out = io.BytesIO()
    Image.fromarray(pixels).save(out, format="PNG")
    return out.getvalue()


# Every form of the same page, as a user would hand it over.
IMAGE_FORMS = {
    "str path": lambda tmp: str(tmp),
    "pathlib path": lambda tmp: tmp,
    "png bytes": lambda tmp: tmp.read_bytes(),
    "bytearray": lambda tmp: bytearray(tmp.read_bytes()),
    "rgb array": lambda tmp: page_pixels(),
    "grey array": lambda tmp: page_pixels(1),
    "rgba array": lambda tmp: np.dstack([page_pixels(), np.full(page_pixels().shape[:2], 255, np.uint8)]),
    "non-contiguous array": lambda tmp: np.asfortranarray(page_pixels()),
    "pil image": lambda tmp: Image.fromarray(page_pixels()),
    "pil grey image": lambda tmp: Image.fromarray(page_pixels(1)),
}


@pytest.mark.parametrize("form", IMAGE_FORMS, ids=list(IMAGE_FORMS))
def test_every_image_form_reads_as_the_file(engine, tmp_path, form):
    path = tmp_path / "page.png"
    Image.fromarray(page_pixels()).save(path)
    page = engine.read(IMAGE_FORMS[form](path))
    assert page.lines == [tarq.Line(KNOWN_TEXT, page.lines[0].confidence, tuple(PAGE_BOX), 0)]
    assert page == engine.read(str(path))


def test_page_result_and_its_drawing(engine):
    pixels = page_pixels()
    page = engine.read(pixels)
    assert page.text == KNOWN_TEXT and len(page) == 1 and list(page) == page.lines
    record = json.loads(page.to_json())
    assert record == page.to_dict()
    assert record["lines"][0]["box"] == [list(p) for p in PAGE_BOX] and record["lines"][0]["angle"] == 0
    drawn = page.draw()
    assert drawn.shape == pixels.shape and drawn.dtype == np.uint8
    assert not np.array_equal(drawn, pixels)
    assert np.array_equal(pixels, page_pixels())  # the caller's array is left as it was
    with pytest.raises(ValueError, match="no image"):
        tarq.Page(page.lines).draw()


def test_read_many_keeps_each_images_lines_apart(engine):
    blank = np.zeros_like(page_pixels())
    two = rect_pixels(PAGE_SIZE, [PAGE_RECT, (100, 300, 299, 339)])
    pages = engine.read_many([page_pixels(), blank, two, page_pixels()])
    assert [len(page) for page in pages] == [1, 0, 2, 1]
    assert pages[0] == pages[3] == engine.read(page_pixels())
    assert engine.read_many([]) == []


def test_read_line_reads_the_whole_image(engine):
    line = engine.read_line(rect_pixels((200, 40), [(10, 10, 189, 29)]))
    assert (line.text, line.box) == (KNOWN_TEXT, ((0, 0), (199, 0), (199, 39), (0, 39)))
    assert engine.recognize == engine.read_line


@pytest.mark.parametrize("image, kwargs, error, message", [
    (np.zeros((40, 60, 3), np.float32), {}, ValueError, "uint8"),
    (np.zeros((40, 60, 2), np.uint8), {}, ValueError, "shape"),
    (np.zeros((0, 60, 3), np.uint8), {}, ValueError, "H, W > 0"),
    (np.zeros((4, 40, 60, 3), np.uint8), {}, ValueError, "shape"),
    (b"not an image", {}, RuntimeError, "Cannot read image"),
    (b"", {}, RuntimeError, "Cannot read image"),
    ("/nonexistent/page.png", {}, FileNotFoundError, "no such image file"),
    (12, {}, TypeError, "numpy array"),
    ("PAGE", {"lang": "fr"}, ValueError, "lang"),
    ("PAGE", {"channels": "rgba"}, ValueError, "channels"),
], ids=["float", "two-channels", "empty", "four-dims", "garbage-bytes", "no-bytes", "missing-file", "int",
        "language", "channel-order"])
def test_bad_images_raise_and_leave_the_engine_usable(engine, tmp_path, image, kwargs, error, message):
    if isinstance(image, str) and image == "PAGE":
        image = page_pixels()
    for call in (engine.read, engine.read_line, lambda x, **kw: engine.read_many([page_pixels(), x], **kw)):
        with pytest.raises(error, match=message):
            call(image, **kwargs)
    assert engine.read(page_pixels()).text == KNOWN_TEXT


def test_reading_a_file_leaves_costly_modules_unimported(tmp_path):
    # numpy's import costs a process about 16 MiB and a pool of threads,
    # importlib.metadata's 7 MiB; a page read from a file, its text and its
    # JSON need neither.
    path = tmp_path / "page.png"
    Image.fromarray(page_pixels()).save(path)
    weights = write_weights_dir(tmp_path / "weights")
    script = ("import sys, tarq; page = tarq.Engine(sys.argv[1], lang='en').read(sys.argv[2]); page.to_json(); "
              "print(page.text, [m for m in ('numpy', 'importlib.metadata') if m in sys.modules])")
    out = subprocess.run([sys.executable, "-c", script, str(weights), str(path)], capture_output=True, text=True,
                         check=True)
    assert out.stdout.split("\n")[0] == f"{KNOWN_TEXT} []"


def test_engine_finds_the_per_user_weights_or_says_how_to_get_them(monkeypatch, tmp_path):
    monkeypatch.delenv("TARQ_WEIGHTS", raising=False)
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "data"))
    expected = tmp_path / "data" / "tarq" / "weights"
    assert tarq.locations.user_weights_dir() == expected
    with pytest.raises(FileNotFoundError, match=r"python3 -m tarq\.weights"):
        tarq.Engine(lang="en")
    write_weights_dir(expected)
    assert tarq.Engine(lang="en").read(page_pixels()).text == KNOWN_TEXT
    with pytest.raises(FileNotFoundError, match="model_encoder.onnx"):
        tarq.Engine()  # Vietnamese is the default and is not there
    with pytest.raises(ValueError, match="threads"):
        tarq.Engine(lang="en", threads=0)


def test_version_is_the_installed_packages():
    from importlib.metadata import version

    assert tarq.__version__ == version("tarq")


# --- the real models ----------------------------------------------------------

@pytest.fixture(scope="module")
def real(real_weights) -> tarq.Engine:  # noqa: F811
    vi = [name for name in ("model_encoder.onnx", "model_decoder.onnx", "vocab.json")
          if not (Path(real_weights) / name).is_file()]
    if vi:
        pytest.skip(f"{real_weights} lacks the Vietnamese model: {vi}")
    return tarq.Engine(real_weights, threads=2)


def test_real_batch_reads_each_page_as_alone(real):
    """Vietnamese crops of one width are decoded together: the results must be
    exactly those of reading each image by itself."""
    vi = np.asarray(Image.open(SAMPLES / "vietnamese.png").convert("RGB"))
    # An upside-down page among upright ones: each page is judged turned on its own lines.
    pages = [vi, np.zeros((50, 50, 3), np.uint8), np.rot90(vi, 2).copy(), vi[:, ::-1].copy(), vi[: vi.shape[0] // 2]]
    assert real.read_many(pages) == [real.read(page) for page in pages]
    assert real.read(vi) == real.read(SAMPLES / "vietnamese.png")
    assert real.read(vi[:, :, ::-1].copy(), channels="bgr") == real.read(vi)


def test_real_line_reading(real):
    page = real.read(SAMPLES / "vietnamese.png")
    image = np.asarray(Image.open(SAMPLES / "vietnamese.png").convert("RGB"))
    first = page.lines[0]
    xs, ys = [p[0] for p in first.box], [p[1] for p in first.box]
    line = real.read_line(image[min(ys):max(ys) + 1, min(xs):max(xs) + 1])
    assert line.text == first.text
