"""OcrEngine's pipeline with stand-in models: reading order, languages,
confidences, input formats, the annotated image, and how model files are
loaded, retried and reported through the runtime layer."""

from __future__ import annotations

import os
import re

import numpy as np
import pytest
from PIL import Image

from _tarq_core import OcrEngine, extract_text_cpp
from models import (BLANK_STEPS, KNOWN_CONFIDENCE, KNOWN_TEXT, PAGE_BOX, PAGE_RECT, PAGE_SIZE, expected_box,
                    rect_pixels, write_classifier, write_ctc_recognizer, write_detector, write_image,
                    write_left_reading_recognizer)

GREEN = (0, 255, 0)


def files_in(directory) -> set[str]:
    return {entry.name for entry in os.scandir(directory)}


def test_lines_come_in_reading_order(weights_dir, tmp_path):
    # Two rows of equal boxes. Within a row the tops differ by a few pixels in
    # an order unlike the x order, so only the same-line pass can put them
    # left to right.
    rects = {name: (x, y, x + 59, y + 19) for name, (x, y) in {
        "A": (400, 50), "B": (40, 54), "C": (220, 52), "D": (100, 204), "E": (300, 200)}.items()}
    image = write_image(tmp_path / "rows.png", PAGE_SIZE, rects.values())
    lines = OcrEngine(weights_dir).extract(str(image), "en", return_dict=True)
    assert [line["box"] for line in lines] == [expected_box(rects[n], PAGE_SIZE, PAGE_SIZE) for n in "BCADE"]
    assert all(line["text"] == KNOWN_TEXT for line in lines)


def test_english_text_and_confidence(weights_dir, page):
    [line] = OcrEngine(weights_dir).extract(page, "en", return_dict=True)
    assert line == {"text": KNOWN_TEXT, "confidence": pytest.approx(KNOWN_CONFIDENCE, rel=1e-5), "box": PAGE_BOX}


def test_line_without_characters_is_kept(make_weights, tmp_path):
    image = write_image(tmp_path / "two.png", PAGE_SIZE, [PAGE_RECT, (100, 300, 299, 339)])
    engine = OcrEngine(make_weights(ctc_steps=BLANK_STEPS))
    assert engine.extract(str(image), "en") == ["", ""]
    lines = engine.extract(str(image), "en", return_dict=True)
    assert [(line["text"], line["confidence"]) for line in lines] == [("", 0.0), ("", 0.0)]
    assert lines[0]["box"] == PAGE_BOX


@pytest.mark.parametrize("lang", ["en", "vi"])
def test_no_text_found(lang, tmp_path, blank_page):
    # Only a detector: nothing past detection may be loaded, and nothing is
    # written.
    write_detector(tmp_path / "weights" / "detection.onnx")
    engine = OcrEngine(str(tmp_path / "weights"))
    before = files_in(tmp_path)
    assert engine.extract(blank_page, lang, save_annotated=True) == []
    assert engine.extract(blank_page, lang, True, str(tmp_path / "out.png"), True) == []
    assert files_in(tmp_path) == before


@pytest.mark.parametrize("lang", ["EN", "Vi", "en ", " en", "", "xx"])
def test_unsupported_language(lang, tmp_path, page, blank_page):
    # Refused before any work, text or no text: with no weights at all the
    # refusal comes before any model is looked for.
    engine = OcrEngine(str(tmp_path / "no-weights"))
    for image in (page, blank_page):
        with pytest.raises(RuntimeError) as error:
            engine.extract(image, lang, save_annotated=True)
        assert str(error.value) == "Unsupported language: " + lang
    assert not (tmp_path / "page_annotated.png").exists()


@pytest.mark.parametrize("channels, dtype", [(1, np.uint8), (1, np.uint16), (4, np.uint8)],
                         ids=["gray", "gray-16-bit", "rgba"])
def test_other_pixel_formats_are_read_as_colour(channels, dtype, weights_dir, tmp_path):
    image = write_image(tmp_path / "page.png", PAGE_SIZE, [PAGE_RECT], channels=channels, dtype=dtype)
    assert OcrEngine(weights_dir).extract(str(image), "en", return_dict=True)[0]["box"] == PAGE_BOX


def read_rgb(path) -> np.ndarray:
    with Image.open(path) as image:
        return np.asarray(image.convert("RGB"))


def label_band(pixels: np.ndarray, box) -> np.ndarray:
    """The strip just above a box where its label is printed, clear of the outline."""
    (left, top), (right, _) = box[0], box[1]
    return pixels[max(top - 14, 0):top - 2, left:right + 1]


def test_annotated_image_next_to_input(weights_dir, tmp_path):
    image = write_image(tmp_path / "scans" / "page.v1.png", PAGE_SIZE, [PAGE_RECT])
    original = image.read_bytes()
    lines = OcrEngine(weights_dir).extract(str(image), "en", save_annotated=True)
    assert lines == [KNOWN_TEXT]
    assert files_in(image.parent) == {"page.v1.png", "page.v1_annotated.png"}
    assert image.read_bytes() == original

    annotated = read_rgb(image.parent / "page.v1_annotated.png")
    assert annotated.shape == (PAGE_SIZE[1], PAGE_SIZE[0], 3)
    (left, top), _, (right, bottom), _ = PAGE_BOX
    for x, y in [(left, (top + bottom) // 2), (right, (top + bottom) // 2), ((left + right) // 2, top),
                 ((left + right) // 2, bottom), (left, top), (right, bottom)]:
        assert tuple(annotated[y, x]) == GREEN, (x, y)
    # The picture itself is copied unchanged around the drawing.
    inside = (slice(PAGE_RECT[1], PAGE_RECT[3] + 1), slice(PAGE_RECT[0], PAGE_RECT[2] + 1))
    assert (annotated[inside] == 255).all()
    assert (annotated[bottom + 2:, :] == 0).all()
    # The label is drawn in blue 200, green 200, red 0 (anti-aliased on black).
    band = label_band(annotated, PAGE_BOX)
    ink = band[band.any(axis=2)]
    assert len(ink) > 20
    assert (ink[:, 0] == 0).all() and (ink[:, 1] == ink[:, 2]).all() and ink[:, 1].max() >= 150


def test_empty_text_draws_no_label(make_weights, page, tmp_path):
    OcrEngine(make_weights(ctc_steps=BLANK_STEPS)).extract(page, "en", save_annotated=True)
    annotated = read_rgb(tmp_path / "page_annotated.png")
    assert not label_band(annotated, PAGE_BOX).any()
    assert tuple(annotated[PAGE_BOX[0][1], PAGE_BOX[0][0]]) == GREEN


def test_annotated_path_is_used_as_given(weights_dir, page, tmp_path):
    out = tmp_path / "out" / "result.jpg"
    out.parent.mkdir()
    before = files_in(tmp_path)
    assert OcrEngine(weights_dir).extract(page, "en", True, str(out)) == [KNOWN_TEXT]
    assert out.read_bytes()[:3] == b"\xff\xd8\xff"  # JPEG, chosen by the extension
    assert files_in(tmp_path) == before
    with Image.open(out) as written:
        assert written.size == PAGE_SIZE


def test_nothing_written_without_save_annotated(weights_dir, page, tmp_path):
    before = files_in(tmp_path)
    assert OcrEngine(weights_dir).extract(page, "en", False, str(tmp_path / "out.png")) == [KNOWN_TEXT]
    assert files_in(tmp_path) == before


def test_annotated_path_without_image_format(weights_dir, page, tmp_path):
    # The image library refuses a name it has no writer for; that is an error,
    # not a failed write.
    with pytest.raises(RuntimeError):
        OcrEngine(weights_dir).extract(page, "en", True, str(tmp_path / "out.unknown"))
    assert not (tmp_path / "out.unknown").exists()


# A failed load keeps nothing: the next call that needs the model tries the
# file again. Each case is a run of calls on one engine (or through the
# module's singleton): what changes in the weights directory first, the
# language, the image, and the expected lines or the file the error must name.
DET, CLS, REC = "detection.onnx", "classification.onnx", "recognition.onnx"


def put(name: str, content):
    """Writes `name` with a stand-in writer, or with the given bytes."""
    def change(weights):
        weights.mkdir(exist_ok=True)
        content(weights / name) if callable(content) else (weights / name).write_bytes(content)
    return change


def drop(*names: str):
    def change(weights):
        for name in names:
            os.remove(weights / name)
    return change


def add_vietnamese(weights):
    from test_vietnamese import add_vietnamese as write
    write(str(weights))


RETRY_CASES = {
    # start: "empty" folder, "absent" folder, "detector+classifier", or "english" (all three stand-ins)
    "detector-empty-file": ("engine", "empty", [
        (put(DET, b""), "en", "blank", DET),
        (drop(DET), "en", "blank", DET),
        (put(DET, write_detector), "en", "blank", []),
    ]),
    "detector-random-bytes": ("engine", "empty", [
        (put(DET, bytes(range(256)) * 4), "en", "blank", DET),
        (drop(DET), "en", "blank", DET),
        (put(DET, write_detector), "en", "blank", []),
    ]),
    "each-file-missing-in-turn": ("engine", "empty", [
        (None, "en", "page", DET),
        (put(DET, write_detector), "en", "page", CLS),
        (put(CLS, write_classifier), "en", "page", REC),
        (put(REC, write_ctc_recognizer), "en", "page", [KNOWN_TEXT]),
    ]),
    "folder-made-later": ("engine", "absent", [
        (None, "en", "blank", DET),
        (put(DET, write_detector), "en", "blank", []),  # no box: no model past the detector is needed
        (None, "en", "page", CLS),
    ]),
    "vietnamese-files-missing": ("engine", "english", [
        (None, "vi", "blank", []),
        (None, "vi", "page", "model_encoder.onnx"),
        (None, "en", "page", [KNOWN_TEXT]),  # only the Vietnamese calls fail
        (add_vietnamese, "vi", "page", ["xý"]),
        (None, "en", "page", [KNOWN_TEXT]),
    ]),
    # The singleton engine survives a failed call with what it had loaded:
    # the detector and classifier are not read from disk again.
    "singleton-keeps-what-it-loaded": ("singleton", "detector+classifier", [
        (None, "en", "page", REC),
        (lambda w: (drop(DET, CLS)(w), put(REC, write_ctc_recognizer)(w)), "en", "page", [KNOWN_TEXT]),
    ]),
}


@pytest.mark.parametrize("via, start, calls", RETRY_CASES.values(), ids=RETRY_CASES.keys())
def test_failed_load_is_retried(via, start, calls, tmp_path, page, blank_page):
    weights = tmp_path / "weights"
    if start != "absent":
        weights.mkdir()
    if start in ("english", "detector+classifier"):
        write_detector(weights / DET)
        write_classifier(weights / CLS)
    if start == "english":
        write_ctc_recognizer(weights / REC)
    images = {"page": page, "blank": blank_page}
    engine = OcrEngine(str(weights))
    for step, (change, lang, image, expected) in enumerate(calls):
        if change is not None:
            change(weights)
        if via == "singleton":
            call = lambda: extract_text_cpp(images[image], str(weights), lang=lang)  # noqa: E731
        else:
            call = lambda: engine.extract(images[image], lang)  # noqa: E731
        if isinstance(expected, str):
            with pytest.raises(RuntimeError, match=re.escape(expected)):
                call()
        else:
            assert call() == expected, f"call {step}"


@pytest.mark.parametrize("name, write", [("classification.onnx", write_classifier),
                                         ("recognition.onnx", write_ctc_recognizer)])
def test_output_not_named_output(name, write, make_weights, page, blank_page):
    weights = make_weights()
    write(os.path.join(weights, name), output_name="result")
    engine = OcrEngine(weights)
    # The failed run leaves the engine usable: it fails the same way again and
    # still serves an image without text.
    for _ in range(2):
        with pytest.raises(RuntimeError, match="output"):
            engine.extract(page, "en")
        assert engine.extract(blank_page, "en") == []



@pytest.mark.parametrize("classifier, options, angles", [
    # The classifier is sure both crops are upside down.
    ((0.0, 5.0), {"orientation": "classifier"}, [180, 180]),  # it alone turns both
    ((0.0, 5.0), {}, [0, 180]),                                # only the line that reads better turned
    ((0.0, 5.0), {"orientation": "off"}, [0, 0]),
    # The classifier is sure both are upright: an image of a few lines has
    # every line tried turned all the same, unless told otherwise.
    ((5.0, 0.0), {}, [0, 180]),
    ((5.0, 0.0), {"try_every_turn_below": 0}, [0, 0]),
], ids=["classifier", "confirmed", "off", "few-lines-all-tried", "only-candidates-tried"])
def test_a_turn_is_kept_only_where_the_turned_crop_reads_better(classifier, options, angles, tmp_path):
    """The recogniser reads a crop better when its bright end is on the left.
    The top line's bright end is on the left (upright), the bottom line's on
    the right (upside down)."""
    weights = tmp_path / "weights"
    write_detector(weights / "detection.onnx")
    write_classifier(weights / "classification.onnx", scores=classifier)
    write_left_reading_recognizer(weights / "recognition.onnx")
    page = rect_pixels(PAGE_SIZE, [])
    page[50:70, 100:200] = 255
    page[50:70, 200:300] = 140
    page[200:220, 100:200] = 140
    page[200:220, 200:300] = 255
    path = tmp_path / "lines.png"
    Image.fromarray(page).save(path)
    engine = OcrEngine(str(weights))
    engine.configure(**options)
    lines = engine.extract_details(str(path), "en")
    # Both lines turned: the page is upside down and reads from the bottom line.
    tops = [min(y for _, y in line["box"]) for line in lines]
    assert [line["angle"] for line in sorted(lines, key=lambda l: min(y for _, y in l["box"]))] == angles
    assert tops == (sorted(tops, reverse=True) if angles == [180, 180] else sorted(tops))
    assert all(line["text"] == KNOWN_TEXT for line in lines)


def left_lit_line() -> np.ndarray:
    """A 40 x 200 line image, black ink on white in rows 12-27 of its first 20
    columns. Its band of ink (rows 10-29) is mostly ink where the left-reading
    recogniser looks, so it reads less surely than the whole image."""
    line = np.full((40, 200, 3), 255, np.uint8)
    line[12:28, :20] = 0
    return line


@pytest.mark.parametrize("below, read_as", [(0.0, "band"), (1.0, "whole")])
def test_a_trimmed_line_read_unsurely_is_read_again_whole(below, read_as, tmp_path):
    weights = tmp_path / "weights"
    write_detector(weights / "detection.onnx")
    write_classifier(weights / "classification.onnx")
    write_left_reading_recognizer(weights / "recognition.onnx")
    engine = OcrEngine(str(weights))
    engine.configure(trim_crops=False)
    alone = {"band": engine.read_line_array(left_lit_line()[10:30], "en"),
             "whole": engine.read_line_array(left_lit_line(), "en")}
    assert alone["band"]["confidence"] < alone["whole"]["confidence"]

    engine.configure(trim_crops=True, whole_box_below=below)
    line = engine.read_line_array(left_lit_line(), "en")
    assert (line["text"], line["confidence"]) == (KNOWN_TEXT, pytest.approx(alone[read_as]["confidence"], rel=1e-6))
    # A page's lines the same, each kept at the more confident of its two readings.
    path = tmp_path / "two.png"
    Image.fromarray(rect_pixels(PAGE_SIZE, [(100, 50, 299, 69), (100, 200, 139, 239)])).save(path)
    readings = []
    for settings in ({"whole_box_below": 0.0}, {"trim_crops": False}, {"trim_crops": True, "whole_box_below": below}):
        engine.configure(**settings)
        readings.append([line["confidence"] for line in engine.extract_details(str(path), "en")])
    band, whole, kept = readings
    assert band != whole
    assert kept == pytest.approx([max(b, w) for b, w in zip(band, whole)] if below else band, rel=1e-6)
