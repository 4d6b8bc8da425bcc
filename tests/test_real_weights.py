"""The whole engine with the real English models on rendered text: single lines
in several fonts and colours, an upside-down line, a page of two columns read
in order, the annotated picture, and the sample page."""

from __future__ import annotations

import importlib.util
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

from tarq import names
from tarq.weights import install
from real_weights import REPO, cer, edit_distance, font, real_engine, real_weights, render  # noqa: F401

LINE_PAGE = (900, 120)


def box_holds(box, ink) -> bool:
    """Whether a box's upright bounding rectangle contains an ink box (bounds
    inclusive on the box's side, exclusive on the ink's far side)."""
    xs, ys = [p[0] for p in box], [p[1] for p in box]
    return min(xs) <= ink[0] and min(ys) <= ink[1] and max(xs) >= ink[2] - 1 and max(ys) >= ink[3] - 1


def ink_overlap(box, ink) -> float:
    """Intersection over union of a box's upright bounding rectangle and an ink box."""
    xs, ys = [p[0] for p in box], [p[1] for p in box]
    left, top, right, bottom = min(xs), min(ys), max(xs), max(ys)
    iw = max(0, min(right, ink[2]) - max(left, ink[0]))
    ih = max(0, min(bottom, ink[3]) - max(top, ink[1]))
    union = (right - left) * (bottom - top) + (ink[2] - ink[0]) * (ink[3] - ink[1]) - iw * ih
    return iw * ih / union


# font, pixel size, text, ink, paper, largest character error rate accepted
LINES = [
    ("dejavu/DejaVuSans.ttf", 28, "The quick brown fox jumps over the lazy dog", (0, 0, 0), (255, 255, 255), 0.0),
    ("liberation2/LiberationSerif-Regular.ttf", 32, "Invoice 2024-117: total $1,284.50 due",
     (20, 20, 20), (250, 248, 240), 0.0),
    ("freefont/FreeMono.ttf", 26, "mail user@example.org on port 8080", (0, 0, 0), (255, 255, 255), 0.0),
    # Light bold capitals on dark paper: read as they are, TARQ's English
    # reader reads one letter wrong ("HCURS"); the engine reads them inverted.
    ("liberation2/LiberationSans-Bold.ttf", 40, "OPEN 24 HOURS", (255, 255, 255), (20, 40, 110), 0.0),
    ("dejavu/DejaVuSerif-Italic.ttf", 24, "Meet me at 9:30 near the station", (180, 20, 20), (250, 245, 225), 0.0),
    ("freefont/FreeSans.ttf", 16, "Small print: terms and conditions apply", (90, 90, 90), (235, 235, 235), 0.0),
    ("freefont/FreeSerifBold.ttf", 30, "Keep refrigerated after opening", (0, 90, 30), (255, 255, 255), 0.0),
    # Symbols in a monospaced font: the recogniser confuses 0 and o now and then.
    ("liberation2/LiberationMono-Regular.ttf", 22, "ID 77-A3 [x] {y} #42 & 100%", (0, 0, 0), (255, 255, 255), 0.08),
]


@pytest.mark.parametrize("font_name, size, text, ink, paper, max_cer", LINES,
                         ids=[case[0].split("/")[1].removesuffix(".ttf") for case in LINES])
def test_single_line_is_read(real_engine, tmp_path, font_name, size, text, ink, paper, max_cer):
    path = tmp_path / "line.png"
    [ink_box] = render(path, LINE_PAGE, [(text, font_name, size, (30, 40), ink)], paper)
    [line] = real_engine.extract(str(path), "en", return_dict=True)
    assert cer(line["text"], text) <= max_cer, line["text"]
    assert 0.9 < line["confidence"] <= 1.0
    # The box holds all of the ink, with a margin of a fraction of the text's height.
    assert box_holds(line["box"], ink_box), (line["box"], ink_box)
    assert ink_overlap(line["box"], ink_box) > 0.5, (line["box"], ink_box)


def test_upside_down_line_is_turned_and_read(real_engine, tmp_path):
    text = "Turn me over before reading"
    upright = tmp_path / "upright.png"
    render(upright, LINE_PAGE, [(text, "liberation2/LiberationSans-Regular.ttf", 30, (40, 40), (0, 0, 0))])
    turned = tmp_path / "turned.png"
    Image.open(upright).rotate(180).save(turned)
    assert real_engine.extract(str(upright), "en") == [text]
    [line] = real_engine.extract(str(turned), "en", return_dict=True)
    assert line["text"] == text
    # The box is where the ink is on the turned page: the lower right.
    assert min(x for x, _ in line["box"]) > LINE_PAGE[0] - 40 - 450
    assert min(y for _, y in line["box"]) > LINE_PAGE[1] - 40 - 40


# Two columns of three rows: the left column flush left, the right column flush
# right. In rows 1 and 3 the right fragment sits a few pixels higher, so a plain
# top-to-bottom sort would put it first.
PAGE = (820, 360)
ROWS = [
    ("Name of product", "Price", -4),
    ("Green tea", "4.50", 0),
    ("Oat biscuits", "2.75", -5),
]
ROW_FONT = "dejavu/DejaVuSans.ttf"


def write_two_column_page(path, paper=(255, 255, 255)):
    face_size = 28
    fragments = []
    for row, (left, right, lift) in enumerate(ROWS):
        y = 50 + row * 100
        fragments.append((left, ROW_FONT, face_size, (40, y), (0, 0, 0)))
        width = font(ROW_FONT, face_size).getbbox(right)[2]
        fragments.append((right, ROW_FONT, face_size, (PAGE[0] - 40 - width, y + lift), (0, 0, 0)))
    return render(path, PAGE, fragments, paper)


def test_page_is_read_in_reading_order(real_engine, tmp_path):
    path = tmp_path / "page.png"
    write_two_column_page(path)
    texts = real_engine.extract(str(path), "en")
    expected = [text for left, right, _ in ROWS for text in (left, right)]
    assert len(texts) == len(expected), texts
    assert sum(edit_distance(a, b) for a, b in zip(texts, expected)) <= 1, texts


GREEN = (0, 255, 0)
LABEL = (0, 200, 200)  # drawn as blue 200, green 200, red 0


def edge_pixels(corner_a, corner_b):
    (xa, ya), (xb, yb) = corner_a, corner_b
    steps = max(abs(xb - xa), abs(yb - ya))
    return [(round(xa + (xb - xa) * t / steps), round(ya + (yb - ya) * t / steps)) for t in range(steps + 1)]


def test_annotated_picture(real_engine, tmp_path):
    paper = (250, 240, 200)  # not grey, so swapped colour channels would show
    source = tmp_path / "page.png"
    write_two_column_page(source, paper)
    out = tmp_path / "annotated.png"
    lines = real_engine.extract(str(source), "en", True, str(out), True)
    original = np.asarray(Image.open(source).convert("RGB"))
    annotated = np.asarray(Image.open(out).convert("RGB"))
    assert annotated.shape == original.shape
    assert len(lines) == 6
    height, width = original.shape[:2]
    for line in lines:
        box = line["box"]
        # Left, bottom and right edges are outlined in green all along; the top
        # edge may be crossed by the label's descenders.
        for a, b in ((3, 0), (2, 3), (1, 2)):
            on_edge = [annotated[y, x] for x, y in edge_pixels(box[a], box[b])]
            assert np.mean([tuple(p) == GREEN for p in on_edge]) > 0.9, (line, a, b)
        xs, ys = [p[0] for p in box], [p[1] for p in box]
        # The label sits just above the box, in its own colour.
        band = annotated[max(0, min(ys) - 16):min(ys), min(xs):min(width, min(xs) + 120)].reshape(-1, 3)
        assert np.any(np.all(np.abs(band.astype(int) - LABEL) < 40, axis=1)), line
        # Inside the outline the page is untouched: the text is drawn on a copy
        # of the page as read, in its own colours.
        inside = (slice(max(box[0][1], box[1][1]) + 3, min(box[2][1], box[3][1]) - 2),
                  slice(max(box[0][0], box[3][0]) + 3, min(box[1][0], box[2][0]) - 2))
        assert np.array_equal(annotated[inside], original[inside]), line
    # Far from every box the page is untouched too.
    assert np.array_equal(annotated[-20:], original[-20:])


def load_sample_lines(language: str = "ENGLISH"):
    module_spec = importlib.util.spec_from_file_location("make_samples", REPO / "samples" / "make_samples.py")
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return [text for _, _, text in getattr(module, language)]


@pytest.mark.parametrize("language, lang", [("ENGLISH", "en"), ("VIETNAMESE", None)],
                         ids=["english", "vietnamese-default-language"])
def test_sample_page_is_read_exactly(real_engine, language, lang):
    """Every mark above and below the letters and every final full stop lies
    inside its box, so the sample pages read exactly, line for line."""
    if language == "VIETNAMESE" and not install.VIETNAMESE_FILES:
        pytest.skip("no Vietnamese model ships with this version")
    expected = load_sample_lines(language)
    path = str(REPO / "samples" / f"{language.lower()}.png")
    lines = real_engine.extract(path, return_dict=True) if lang is None else \
        real_engine.extract(path, lang, return_dict=True)
    assert [line["text"] for line in lines] == expected
    assert all(line["confidence"] > 0.9 for line in lines)
    tops = [min(y for _, y in line["box"]) for line in lines]
    assert tops == sorted(tops)


def test_step_decoder_reads_as_the_decoder(real_weights):
    """The shipped step decoder, fed one token at a time, reads the
    Vietnamese sample page (13 lines, batches whose rows end at different
    tokens) as the decoder does over the whole prefix."""
    import onnx
    from _tarq_core import OcrEngine

    directory = Path(real_weights)
    if not (directory / names.DECODER_STEP).is_file():
        pytest.skip(f"{directory} holds no {names.DECODER_STEP}")
    tags = {name: {e.key: e.value for e in onnx.load(str(directory / name)).metadata_props}.get(names.DECODER_WEIGHTS_KEY)
            for name in (names.DECODER, names.DECODER_STEP)}
    assert tags[names.DECODER] is not None and tags[names.DECODER] == tags[names.DECODER_STEP]
    path = str(REPO / "samples" / "vietnamese.png")
    readings = []
    for step in (True, False):
        engine = OcrEngine(real_weights)
        engine.configure(step_decoder=step)
        readings.append(engine.extract(path, "vi", return_dict=True))
    cached, full = readings
    assert [line["text"] for line in cached] == [line["text"] for line in full] == load_sample_lines("VIETNAMESE")
    assert [line["box"] for line in cached] == [line["box"] for line in full]
    np.testing.assert_allclose([line["confidence"] for line in cached], [line["confidence"] for line in full],
                               atol=1e-5)


@pytest.mark.parametrize("language, lang", [("ENGLISH", "en"), ("VIETNAMESE", "vi")])
def test_batches_side_by_side_read_as_one_after_another(real_weights, language, lang):
    """Line batches run on several threads at once give the readings of one
    thread, to the last bit of every confidence."""
    from _tarq_core import OcrEngine

    path = str(REPO / "samples" / f"{language.lower()}.png")
    readings = []
    for threads in (1, 3):
        engine = OcrEngine(real_weights)
        engine.configure(threads=threads)
        readings.append(engine.extract(path, lang, return_dict=True))
    assert [line["text"] for line in readings[0]] == load_sample_lines(language)
    assert readings[1] == readings[0]


# Tight crops whose box ends on the final full stop or starts on an option's
# dash: a recogniser reads the character at a crop's very end only with a
# blank after it (tests/data/README.md says where they come from).
TIGHT_ENDS = [
    ("tight-en-full-stop.png", "en", "and to tag the bug as patch."),
    ("tight-en-full-stop-2.png", "en", "mobile desktop users on laptops."),
    ("tight-vi-option.png", "vi", "--show-control-chars hiển thị các ký tự không phải đồ họa"),
    ("tight-vi-option-2.png", "vi", "-z, --zero ngăn các các mục"),
]


# Small print whose first look at the detector's scale boxes only some of its
# words: the rest is found by looking again at the ink outside the boxes.
LOST_WORDS = [
    ("small-en-lost-words.png", "The LDAP server provides the account information through"),
    ("small-en-lost-start.png", "You can use aptitude through a visual"),
]


@pytest.mark.parametrize("name, text", LOST_WORDS, ids=[case[0].removesuffix(".png") for case in LOST_WORDS])
def test_small_print_keeps_every_word(real_engine, name, text):
    lines = real_engine.extract(str(REPO / "tests" / "data" / name), "en", return_dict=True)
    assert [line["text"] for line in lines] == [text]


# Blurred small print the first looks box short of its end: the last word is
# two marks of ink, or the closer look at the row finds nothing at its first
# scale. The line's box spans the ink, from x <= left to x >= right.
LOST_ENDS = [
    ("degraded-en-lost-end.jpg", 10, 195),
    ("degraded-en-lost-row.jpg", 10, 235),
]


@pytest.mark.parametrize("name, left, right", LOST_ENDS, ids=[case[0].removesuffix(".jpg") for case in LOST_ENDS])
def test_blurred_line_is_boxed_to_its_ends(real_engine, name, left, right):
    lines = real_engine.extract(str(REPO / "tests" / "data" / name), "en", return_dict=True)
    assert len(lines) == 1
    xs = [x for x, _ in lines[0]["box"]]
    assert min(xs) <= left and max(xs) >= right


def test_unsure_english_words_are_corrected_to_listed_ones(real_weights):
    from _tarq_core import OcrEngine

    assert (Path(real_weights) / names.WORDS_EN).is_file(), "python3 -m tarq.weights writes the word list"
    engine = OcrEngine(real_weights)
    assert engine.options()["correct_words"]
    # The character model settles these letters as well: the words alone are tried here.
    engine.configure(language_model=False)
    reference = "Remove installed files except configuration files"
    image = str(REPO / "tests" / "data" / "degraded-en-unsure-words.jpg")
    corrected = " ".join(line["text"] for line in engine.extract(image, "en", return_dict=True))
    engine.configure(correct_words=False)
    as_read = " ".join(line["text"] for line in engine.extract(image, "en", return_dict=True))
    assert edit_distance(corrected, reference) < edit_distance(as_read, reference), (corrected, as_read)


# Blurred Vietnamese lines of our own text whose marks the recogniser is torn
# between ("đế" for "để", "cúa" for "của"): the word counts settle them.
UNSURE_MARKS = [
    ("degraded-vi-unsure-marks.jpg", "Bạn chỉ cần đổi số cổng trong tệp cấu hình của máy chủ."),
    ("degraded-vi-unsure-marks-2.jpg", "Hãy chạy lại lệnh để có thể cập nhật các gói của hệ thống."),
]


@pytest.mark.parametrize("name, text", UNSURE_MARKS, ids=[case[0].removesuffix(".jpg") for case in UNSURE_MARKS])
def test_unsure_vietnamese_marks_are_read_against_the_word_counts(real_weights, name, text):
    from _tarq_core import OcrEngine

    assert (Path(real_weights) / names.SYLLABLES_VI).is_file(), "python3 -m tarq.weights places the word counts"
    engine = OcrEngine(real_weights)
    assert engine.options()["correct_syllables"]
    image = str(REPO / "tests" / "data" / name)
    assert [line["text"] for line in engine.extract(image, "vi", return_dict=True)] == [text]
    engine.configure(correct_syllables=False)
    as_read = " ".join(line["text"] for line in engine.extract(image, "vi", return_dict=True))
    assert edit_distance(as_read, text) >= 3, as_read


# Blurred lines of our own text whose letters the recogniser is torn between
# ("Yvu", "road", "belie"): read under the character model of English text,
# the words around them decide.
TORN_LETTERS = [
    ("degraded-en-torn-letters.jpg", "You can read the changelog of a package before you install it."),
    ("degraded-en-torn-letters-2.jpg", "Keep a copy of your data before you upgrade the whole system."),
]


@pytest.mark.parametrize("name, text", TORN_LETTERS, ids=[case[0].removesuffix(".jpg") for case in TORN_LETTERS])
def test_torn_letters_are_read_under_the_model_of_english_text(real_weights, name, text):
    from _tarq_core import OcrEngine

    engine = OcrEngine(real_weights)
    assert engine.options()["language_model"]
    image = str(REPO / "tests" / "data" / name)
    assert [line["text"] for line in engine.extract(image, "en", return_dict=True)] == [text]
    engine.configure(language_model=False)
    greedy = " ".join(line["text"] for line in engine.extract(image, "en", return_dict=True))
    assert edit_distance(greedy, text) >= 2, greedy


# Lines on wide paper whose detector box stops short of the closing full stop.
SHORT_BOXES = [
    ("wide-en-full-stop.png", "The build failed. It is safe to run it again."),
    ("wide-en-full-stop-2.png", "Read the manual. In most cases the default works."),
]


@pytest.mark.parametrize("name, text", SHORT_BOXES, ids=[case[0].removesuffix(".png") for case in SHORT_BOXES])
def test_a_box_that_stops_short_of_a_full_stop_reaches_it(real_weights, name, text):
    from _tarq_core import OcrEngine

    engine = OcrEngine(real_weights)
    image = str(REPO / "tests" / "data" / name)
    assert [line["text"] for line in engine.extract(image, "en", return_dict=True)] == [text]
    engine.configure(reach_ink=False, closing_marks=False)
    assert [line["text"] for line in engine.extract(image, "en", return_dict=True)] == [text.removesuffix(".")]


# Blurred lines of our own text whose closing full stop blur pales below
# what the line's crop shows of it.
CLOSING_STOPS = [
    ("degraded-en-closing-stop.jpg", "The script prints nothing when all is well."),
    ("degraded-en-closing-stop-2.jpg", "Bug reports go to the package's maintainer."),
]


@pytest.mark.parametrize("name, text", CLOSING_STOPS, ids=[case[0].removesuffix(".jpg") for case in CLOSING_STOPS])
def test_a_pale_closing_full_stop_is_read_past_the_box(real_weights, name, text):
    from _tarq_core import OcrEngine

    engine = OcrEngine(real_weights)
    image = str(REPO / "tests" / "data" / name)
    lines = engine.extract_details(image, "en")
    assert [line["text"] for line in lines] == [text]
    assert lines[0]["words"][-1]["text"] == text.split()[-1]
    # Read turned, the line's end is its box's other end.
    turned = np.ascontiguousarray(np.asarray(Image.open(image).convert("RGB"))[::-1, ::-1])
    assert [(line["text"], line["angle"]) for line in engine.extract_array(turned, "en")] == [(text, 180)]
    engine.configure(closing_marks=False)
    assert [line["text"] for line in engine.extract(image, "en", return_dict=True)] == [text.removesuffix(".")]


def test_a_row_of_pale_print_the_detector_leaves_unboxed_is_read(real_weights):
    from _tarq_core import OcrEngine

    # Our own text, blurred and shrunk as the benchmark's degraded lines are:
    # the detector's map scores it as paper at every scale it looks at.
    engine = OcrEngine(real_weights)
    image = str(REPO / "tests" / "data" / "degraded-en-unboxed-row.jpg")
    turned = np.ascontiguousarray(np.asarray(Image.open(image).convert("RGB"))[::-1, ::-1])
    for lines in (engine.extract(image, "en", return_dict=True), engine.extract_array(turned, "en")):
        assert len(lines) == 1
        assert edit_distance(lines[0]["text"], "Run the upgrade again to finish it") <= 4, lines[0]["text"]
        assert lines[0]["confidence"] >= 0.6
    engine.configure(unboxed_rows=False)
    assert engine.extract(image, "en", return_dict=True) == []


def test_an_unsure_three_letter_word_is_corrected_to_one_of_its_length(real_weights):
    from _tarq_core import OcrEngine

    # The first word is the one under test; the blur leaves the rest of the
    # line a character from right at most.
    engine = OcrEngine(real_weights)
    image = str(REPO / "tests" / "data" / "degraded-en-short-word.jpg")
    text = "Ask on the list when a build fails"
    for correct, first in ((True, "Ask"), (False, "Aok")):
        engine.configure(correct_words=correct)
        lines = [line["text"] for line in engine.extract(image, "en", return_dict=True)]
        assert len(lines) == 1 and lines[0].split()[0] == first, lines
        assert edit_distance(lines[0].split(" ", 1)[1], text.split(" ", 1)[1]) <= 1, lines


# Rows of a code block in Liberation Mono: the detector boxes their single
# letters alone, far lower than the words beside them, and leaves their lone
# dashes unboxed. Cells a line height apart or less come back as one line.
LONE_MARKS = [
    ("code-en-lone-letters.png", "pickup    unix  n       -       y       60      1       pickup"),
    ("code-en-lone-letters-2.png", "smtp      inet  n       -       y       -       -       smtpd"),
]


@pytest.mark.parametrize("name, text", LONE_MARKS, ids=[case[0].removesuffix(".png") for case in LONE_MARKS])
def test_lone_letters_and_dashes_of_a_row_are_read(real_engine, name, text):
    lines = real_engine.extract(str(REPO / "tests" / "data" / name), "en", return_dict=True)
    assert " ".join(line["text"] for line in lines).split() == text.split()


@pytest.mark.parametrize("name, lang, text", TIGHT_ENDS, ids=[case[0].removesuffix(".png") for case in TIGHT_ENDS])
def test_tight_crop_keeps_the_characters_at_its_ends(real_engine, name, lang, text):
    lines = real_engine.extract(str(REPO / "tests" / "data" / name), lang, return_dict=True)
    assert [line["text"] for line in lines] == [text]


def test_english_line_read_surely_but_with_low_peaks_is_read_again_whole(real_weights):
    """A blurred line of our own text whose confidence clears whole_box_below
    but whose characters peak low: it is read again from its whole box too,
    and its closing full stop, read as a comma from its ink band, comes
    right."""
    from _tarq_core import OcrEngine

    engine = OcrEngine(real_weights)
    text = "Set the time zone before you schedule any jobs."
    image = str(REPO / "tests" / "data" / "degraded-en-low-peaks.jpg")
    read = engine.extract(image, "en", return_dict=True)
    bar = engine.options()["whole_box_below"]
    engine.configure(whole_box_below=0.0)
    band = engine.extract(image, "en", return_dict=True)
    assert [line["text"] for line in read] == [text]
    assert len(band) == 1 and band[0]["text"] != text
    # Its confidence alone would not have it read again.
    assert band[0]["confidence"] >= bar, band


def test_unsure_english_line_is_read_from_its_crops_together(real_weights):
    """A blurred line of our own text read unsurely from its ink band: read
    from that crop and its whole box together, each also shifted, it comes
    out nearly right; from the band alone it comes out further from right."""
    from _tarq_core import OcrEngine

    engine = OcrEngine(real_weights)
    text = "Restart the service after the upgrade."
    image = str(REPO / "tests" / "data" / "degraded-en-unsure-line.jpg")
    together = " ".join(line["text"] for line in engine.extract(image, "en", return_dict=True))
    engine.configure(whole_box_below=0.0)
    alone = " ".join(line["text"] for line in engine.extract(image, "en", return_dict=True))
    assert edit_distance(together, text) <= 1, together
    assert edit_distance(alone, text) > edit_distance(together, text), alone
