"""The default language through the whole engine: the Vietnamese recogniser is
loaded from the weights directory only when a 'vi' call needs it."""

from __future__ import annotations

import importlib.util
import json
from pathlib import Path

import pytest

import _tarq_core

_spec = importlib.util.spec_from_file_location(
    "make_fixture_models", Path(__file__).parent / "cpp" / "make_fixture_models.py")
fixture_models = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(fixture_models)

# Ids 4..15; id 10 is "x" and id 11 "ý" (two UTF-8 bytes).
CHARS = ["a", "b", "c", "d", "e", "f", "x", "ý", "g", "h", "i", "k"]


def add_vietnamese(weights: str) -> None:
    """Encoder, a decoder scripted to say 10, 11, <eos> with probabilities
    0.9, 0.7, 0.99, and the vocabulary."""
    directory = Path(weights)
    fixture_models.encoder(directory / "model_encoder.onnx")
    script = [fixture_models.winner(10, 0.9), fixture_models.winner(11, 0.7), fixture_models.winner(2, 0.99)]
    fixture_models.scripted_decoder(directory / "model_decoder.onnx", script)
    (directory / "vocab.json").write_text(json.dumps({"chars": CHARS, "total_vocab_size": 4 + len(CHARS)}),
                                          encoding="utf-8")


def test_default_language_reads_vietnamese(make_weights, page):
    weights = make_weights()
    add_vietnamese(weights)
    engine = _tarq_core.OcrEngine(weights)

    assert engine.extract(page) == ["xý"]
    (line,) = engine.extract(page, return_dict=True)
    assert line["confidence"] == pytest.approx(0.8, abs=1e-6)  # ordinary tokens only
    assert _tarq_core.extract_text_cpp(page, weights) == ["xý"]


# The step decoder is scripted to say 11, 10, <eos> ("ýx"), the decoder 10, 11,
# <eos> ("xý"): the text tells which one read the line.
STEP_SCRIPT = [fixture_models.winner(11, 0.6), fixture_models.winner(10, 0.8), fixture_models.winner(2, 0.99)]


def add_step_decoder(weights: str, decoder_tag: str | None = "w1", step_tag: str | None = "w1", **shape) -> None:
    directory = Path(weights)
    fixture_models.scripted_step_decoder(directory / "model_decoder_step.onnx", STEP_SCRIPT, **shape)
    for name, tag in (("model_decoder.onnx", decoder_tag), ("model_decoder_step.onnx", step_tag)):
        if tag is not None:
            fixture_models.tag_weights(directory / name, tag)


@pytest.mark.parametrize("setup, expected, after_switching", [
    ({}, "ýx", "xý"),
    ({"configure": False}, "xý", "ýx"),
    ({"step_tag": "w2"}, "xý", "xý"),
    ({"decoder_tag": None}, "xý", "xý"),
    ({"step_tag": None}, "xý", "xý"),
    ({"present": "same", "past_rank": 4}, "xý", "xý"),
], ids=["same weights", "turned off", "other weights", "decoder untagged", "step untagged", "past of rank 4"])
def test_step_decoder_is_used_only_for_the_same_weights(make_weights, page, setup, expected, after_switching):
    weights = make_weights()
    add_vietnamese(weights)
    setup = dict(setup)
    step_on = setup.pop("configure", True)
    add_step_decoder(weights, **setup)
    engine = _tarq_core.OcrEngine(weights)
    engine.configure(step_decoder=step_on)
    (line,) = engine.extract(page, return_dict=True)
    assert line["text"] == expected
    assert line["confidence"] == pytest.approx(0.7 if expected == "ýx" else 0.8, abs=1e-6)
    # Switching reopens the recogniser with the other setting.
    engine.configure(step_decoder=not step_on)
    assert engine.extract(page) == [after_switching]


def test_step_decoder_whose_keys_do_not_grow_is_refused(make_weights, page):
    weights = make_weights()
    add_vietnamese(weights)
    add_step_decoder(weights, present="same")
    engine = _tarq_core.OcrEngine(weights)
    with pytest.raises(RuntimeError, match=r'Step decoder output "present" must have shape \[1, 2, 1, 1, 4\], '
                                           r'got \[1, 2, 1, 0, 4\]'):
        engine.extract(page)
    engine.configure(step_decoder=False)
    assert engine.extract(page) == ["xý"]
