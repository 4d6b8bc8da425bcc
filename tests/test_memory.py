"""A long-lived engine keeps a steady resident size: after a warm-up of 50
calls, 450 more calls may not grow it by 2 MB or more. The calls cover every
way out of `extract` (lines, no text, annotation, each kind of failure), since
a buffer left behind on one path grows the process call by call."""

from __future__ import annotations

import json
import os

import pytest

from _tarq_core import OcrEngine, extract_text_cpp
from models import write_ctc_recognizer, write_image, write_weights_dir
from test_hostile import VOCAB, write_decoder, write_encoder

WARM_UP = 50
CALLS = 500
LIMIT = 2 * 1024 * 1024
PAGE = (320, 160)
RECTS = [(20, 20, 119, 39), (150, 24, 279, 43), (20, 90, 199, 119)]


def resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def growth(call) -> int:
    """Resident growth from call WARM_UP to call CALLS."""
    for _ in range(WARM_UP):
        call()
    start = resident_bytes()
    for _ in range(CALLS - WARM_UP):
        call()
    return resident_bytes() - start


def failing(call):
    def run():
        try:
            call()
        except RuntimeError:
            return
        raise AssertionError("the call was expected to fail")
    return run


@pytest.fixture(scope="module")
def files(tmp_path_factory) -> dict[str, str]:
    root = tmp_path_factory.mktemp("memory")
    weights = write_weights_dir(root / "weights")
    write_encoder(weights / "model_encoder.onnx")
    write_decoder(weights / "model_decoder.onnx")
    (weights / "vocab.json").write_text(json.dumps(VOCAB))
    # A recogniser whose output is not named "output": every 'en' call fails
    # inside the runtime, after detection, crops and classification ran.
    broken = write_weights_dir(root / "broken")
    write_ctc_recognizer(broken / "recognition.onnx", output_name="result")
    damaged = root / "damaged.png"
    damaged.write_bytes(b"\x89PNG\r\n\x1a\n" + bytes(64))
    return {
        "weights": str(weights), "broken": str(broken), "damaged": str(damaged),
        "page": str(write_image(root / "page.png", PAGE, RECTS)),
        "blank": str(write_image(root / "blank.png", PAGE)),
        "out": str(root / "out.png"),
    }


def cases(f: dict[str, str]):
    engine = OcrEngine(f["weights"])
    broken = OcrEngine(f["broken"])
    # Helper threads are started for every call: anything kept per thread
    # that ever ran (a library's thread pool, its thread-local data) grows.
    four = OcrEngine(f["weights"])
    four.configure(threads=4)
    return {
        "lines": lambda: engine.extract(f["page"], "en", return_dict=True),
        "vietnamese": lambda: engine.extract(f["page"], "vi", return_dict=True),
        "four-threads": lambda: four.extract(f["page"], "vi", return_dict=True),
        "no-text": lambda: engine.extract(f["blank"], "en"),
        "annotated": lambda: engine.extract(f["page"], "en", True, f["out"]),
        "module-function": lambda: extract_text_cpp(f["page"], f["weights"], lang="en", return_dict=True),
        "unreadable-image": failing(lambda: engine.extract(f["damaged"], "en")),
        "unsupported-language": failing(lambda: engine.extract(f["page"], "xx")),
        "failing-inference": failing(lambda: broken.extract(f["page"], "en")),
    }


@pytest.mark.parametrize("name", ["lines", "vietnamese", "four-threads", "no-text", "annotated", "module-function", "unreadable-image",
                                  "unsupported-language", "failing-inference"])
def test_resident_size_is_steady(name, files):
    call = cases(files)[name]
    grown = growth(call)
    assert grown < LIMIT, f"{name}: resident size grew by {grown / 1024:.0f} kB over {CALLS - WARM_UP} calls"
