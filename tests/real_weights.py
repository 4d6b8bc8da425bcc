"""The real weights directory and rendered text for end-to-end tests.

Import the fixtures into a test module (``from real_weights import
real_weights, real_engine``). The directory is $TARQ_WEIGHTS when set, else
<repo>/weights as ``python3 -m tarq.weights`` writes it; tests that need it are
skipped when it is absent.
"""

from __future__ import annotations

import json
import os
from pathlib import Path

import pytest
from PIL import Image, ImageDraw, ImageFont

from tarq import names
from tarq.metrics import character_error_rate as cer, edit_distance  # noqa: F401  (re-exported for the tests)

REPO = Path(__file__).resolve().parent.parent
ENGLISH_FILES = names.COMMON_FILES + names.ENGLISH_FILES
FONT_ROOT = Path("/usr/share/fonts/truetype")


def weights_location() -> Path:
    # Absolute: some tests run the engine from another working directory.
    return Path(os.environ.get("TARQ_WEIGHTS") or REPO / "weights").resolve()


@pytest.fixture(scope="session")
def real_weights() -> str:
    """A weights directory with the real English models."""
    directory = weights_location()
    missing = [name for name in ENGLISH_FILES if not (directory / name).is_file()]
    if missing:
        pytest.skip(f"no real weights: {directory} lacks {', '.join(missing)} "
                    f"(build them with `python3 -m tarq.weights --out {directory}` or set TARQ_WEIGHTS)")
    manifest = directory / names.MANIFEST
    if manifest.is_file():
        recogniser = json.loads(manifest.read_text()).get("recogniser", "english")
        if recogniser not in ("english", "tarq"):
            pytest.skip(f"{directory} holds the {recogniser} recogniser; these tests read spaces, "
                        "which only the English recogniser gives")
    return str(directory)


@pytest.fixture(scope="session")
def real_engine(real_weights):
    """One engine over the real weights, so the models load once per session."""
    from _tarq_core import OcrEngine

    return OcrEngine(real_weights)


def font(name: str, size: int) -> ImageFont.FreeTypeFont:
    path = FONT_ROOT / name
    if not path.is_file():
        pytest.skip(f"font {path} is not installed (tools/setup.sh installs it)")
    return ImageFont.truetype(str(path), size)


def render(path, size, fragments, paper=(255, 255, 255)) -> list[tuple[int, int, int, int]]:
    """Draws text fragments (text, font name, pixel size, (x, y), ink) on a
    page of `size` and saves it; returns each fragment's ink bounding box."""
    image = Image.new("RGB", size, paper)
    draw = ImageDraw.Draw(image)
    boxes = []
    for text, name, points, origin, ink in fragments:
        face = font(name, points)
        draw.text(origin, text, font=face, fill=ink)
        boxes.append(draw.textbbox(origin, text, font=face))
    image.save(path)
    return boxes


