"""Hostile input: damaged images and paths, broken model files and
vocabularies. Each case must fail with a RuntimeError whose message names the
problem, write nothing, and leave the engine able to serve the next call (after
the broken file is put right, when the fault is in the weights)."""

from __future__ import annotations

import dataclasses
import json
import os
import re
import shutil
import subprocess
import sys
import struct
import zlib
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

import numpy as np
import pytest
from onnx import TensorProto, helper

from _tarq_core import OcrEngine
from real_weights import real_weights  # noqa: F401  (fixture)
from models import (KNOWN_TEXT, PAGE_RECT, PAGE_SIZE, const, save_model, tensor_info, write_detector,
                    write_image, write_weights_dir)

# ---------------------------------------------------------------------------
# Vietnamese stand-ins: an encoder that averages the image, and a decoder that
# answers "a" at the first step and the end token at the second, over the
# vocabulary below (ids 0-3 special, 4 "a", 5 "b").

VOCAB = {"chars": ["a", "b"], "total_vocab_size": 6}
VI_TEXT = "a"


def write_encoder(path: Path) -> Path:
    nodes = [helper.make_node("ReduceMean", ["image"], ["memory"], axes=[2, 3], keepdims=0)]
    return save_model(path, nodes, [tensor_info("image", [1, 3, 32, "w"])], [tensor_info("memory", [1, 3])])


def write_decoder(path: Path, *, grows_with_steps: bool = True) -> Path:
    """Scores [1, T, 6]: row T - 1 picks "a" at T = 1 and the end token after.
    Without `grows_with_steps` the output stays [1, 1, 6] whatever T is,
    smaller than the recogniser reads from the second step on."""
    table = np.full((2, 6), -5.0, dtype=np.float32)
    table[0, 4] = 5.0  # "a"
    table[1, 2] = 5.0  # <eos>
    nodes = [
        helper.make_node("Shape", ["tgt_inp"], ["shape"]),
        helper.make_node("Gather", ["shape", "zero_i"], ["t"], axis=0),
        helper.make_node("Sub", ["t", "one_i"], ["t1"]),
        helper.make_node("Min", ["t1", "one_i"], ["row_index"]),
        helper.make_node("Gather", ["table", "row_index"], ["row"], axis=0),
    ]
    if grows_with_steps:
        nodes += [
            helper.make_node("Cast", ["tgt_inp"], ["tf"], to=TensorProto.FLOAT),
            helper.make_node("Mul", ["tf", "zero"], ["zeros"]),
            helper.make_node("Add", ["zeros", "row"], ["rows"]),
            helper.make_node("Unsqueeze", ["rows", "axis0"], ["output"]),
        ]
        shape = [1, "T", 6]
    else:
        nodes.append(helper.make_node("Reshape", ["row", "one_row"], ["output"]))
        shape = [1, 1, 6]
    initializers = [const("table", table), const("zero", 0.0), const("zero_i", np.array(0, dtype=np.int64)),
                    const("one_i", np.array(1, dtype=np.int64)), const("axis0", np.array([0], dtype=np.int64)),
                    const("one_row", np.array([1, 1, 6], dtype=np.int64))]
    inputs = [tensor_info("tgt_inp", ["T", 1], TensorProto.INT64), tensor_info("memory", [1, 3])]
    return save_model(path, nodes, inputs, [tensor_info("output", shape)], initializers)


def write_passthrough(path: Path, shape, elem_type=TensorProto.FLOAT) -> Path:
    """Output = input, for a model whose input the engine cannot feed."""
    nodes = [helper.make_node("Identity", ["x"], ["output"])]
    return save_model(path, nodes, [tensor_info("x", shape, elem_type)], [tensor_info("output", shape, elem_type)])


def write_short_classifier(path: Path) -> Path:
    """[N, 3, 48, 192] -> [N, 1]: one score per crop where two are read."""
    nodes = [helper.make_node("ReduceMean", ["crops"], ["mean"], axes=[1, 2, 3], keepdims=0),
             helper.make_node("Unsqueeze", ["mean", "axis1"], ["output"])]
    return save_model(path, nodes, [tensor_info("crops", ["n", 3, 48, 192])], [tensor_info("output", ["n", 1])],
                      [const("axis1", np.array([1], dtype=np.int64))])


def write_narrow_recognizer(path: Path, classes: int = 50) -> Path:
    """[N, 3, 48, W] -> [N, 4, classes], fewer classes than the character set."""
    nodes = [
        helper.make_node("ReduceMean", ["lines"], ["mean"], axes=[1, 2, 3], keepdims=0),
        helper.make_node("Reshape", ["mean", "batch_shape"], ["per_crop"]),
        helper.make_node("Mul", ["per_crop", "zero"], ["zeros"]),
        helper.make_node("Add", ["zeros", "scores"], ["output"]),
    ]
    initializers = [const("batch_shape", np.array([-1, 1, 1], dtype=np.int64)), const("zero", 0.0),
                    const("scores", np.zeros((1, 4, classes), dtype=np.float32))]
    return save_model(path, nodes, [tensor_info("lines", ["n", 3, 48, "w"])],
                      [tensor_info("output", ["n", 4, classes])], initializers)


# ---------------------------------------------------------------------------
# Damaged files

def png_chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def huge_png(width: int, height: int) -> bytes:
    """A well-formed PNG header declaring width x height RGB, with no pixels."""
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) + png_chunk(b"IEND", b"")


def random_bytes(count: int, seed: int = 7) -> bytes:
    return np.random.default_rng(seed).integers(0, 256, count, dtype=np.uint8).tobytes()


# ---------------------------------------------------------------------------
# The table

@dataclass
class Setup:
    """Where a case works: a good weights directory (English and Vietnamese)
    and a page with one line of text, both under the test's tmp_path."""
    root: Path
    weights: Path
    page: Path

    def replace(self, name: str, content: bytes | None = None, write: Callable | None = None) -> None:
        """Replaces a weights file by `content` bytes, by what `write(path)`
        writes, or removes it; the original is kept to be put back."""
        target = self.weights / name
        if target.exists():
            shutil.copy(target, self.root / f"good-{name}")
            target.unlink()
        if content is not None:
            target.write_bytes(content)
        elif write is not None:
            write(target)

    def restore(self) -> None:
        for good in self.root.glob("good-*"):
            target = self.weights / good.name[len("good-"):]
            if target.is_dir():
                target.rmdir()
            shutil.move(good, target)


@dataclass
class Case:
    id: str
    # Prepares the fault and returns the arguments of the failing call:
    # (filepath, lang).
    prepare: Callable[[Setup], tuple]
    message: str  # regular expression the RuntimeError's message must match
    # The weights file that loads but cannot serve the call, if that is the
    # fault: the engine keeps such a model, so it is not put right afterwards.
    unfit: str | None = None


def image_case(id: str, write: Callable[[Path], object], message: str | None = None) -> Case:
    """A bad image file; the message is "Cannot read image: <path>"."""
    def prepare(s: Setup):
        path = s.root / "input" / id
        write(path)
        return str(path), "en"
    return Case(id, prepare, message or "^Cannot read image: .*/input/")


def model_case(id: str, name: str, message: str, content: bytes | None = None, write=None,
               lang: str = "en") -> Case:
    """A broken weights file that the engine fails to load."""
    def prepare(s: Setup):
        s.replace(name, content, write)
        return str(s.page), lang
    return Case(id, prepare, message)


def unfit_case(id: str, name: str, message: str, write, lang: str = "en") -> Case:
    """A model that loads but whose inputs or outputs do not fit."""
    return dataclasses.replace(model_case(id, name, message, write=write, lang=lang), unfit=name)


def vocab_case(id: str, text: str | bytes, message: str) -> Case:
    data = text.encode() if isinstance(text, str) else text
    return model_case(id, "vocab.json", message, content=data, lang="vi")


def page_bytes(suffix: str) -> bytes:
    """A valid page image in the format of `suffix`, as bytes."""
    import io
    from PIL import Image

    from models import rect_pixels
    buffer = io.BytesIO()
    Image.fromarray(rect_pixels(PAGE_SIZE, [PAGE_RECT])).save(buffer, format="JPEG" if suffix == ".jpg" else "PNG")
    return buffer.getvalue()


def write_bytes(data: bytes):
    def write(path: Path):
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    return write


LOAD_FAILED = r"^Load model from .*{}.* failed"
PROTOBUF = r"(?s)^Load model from .*{}.* failed.*(Protobuf parsing failed|parse|invalid)"

CASES = [
    # --- images -------------------------------------------------------------
    image_case("empty.png", write_bytes(b"")),
    image_case("directory.png", lambda p: p.mkdir(parents=True)),
    image_case("truncated.png", write_bytes(page_bytes(".png")[:len(page_bytes(".png")) // 2])),
    image_case("truncated-header.jpg", write_bytes(page_bytes(".jpg")[:300])),
    image_case("random.png", write_bytes(random_bytes(4096))),
    image_case("random.jpg", write_bytes(b"\xff\xd8\xff\xe0" + random_bytes(4096))),
    image_case("huge.png", write_bytes(huge_png(100_000, 100_000))),
    image_case("huge-row.png", write_bytes(huge_png(2_000_000_000, 1))),
    Case("non-utf8-path", lambda s: (os.fsencode(s.root) + b"/missing-\xff\xfe.png", "en"),
         r"^Cannot read image: .*/missing-\\xff\\xfe\.png$"),
    # --- model files ----------------------------------------------------------
    model_case("detector-missing", "detection.onnx", LOAD_FAILED.format("detection.onnx")),
    model_case("detector-empty", "detection.onnx", LOAD_FAILED.format("detection.onnx"), content=b""),
    model_case("detector-truncated", "detection.onnx", PROTOBUF.format("detection.onnx"),
               write=lambda p: (write_detector(p), p.write_bytes(p.read_bytes()[:60]))),
    model_case("detector-random", "detection.onnx", PROTOBUF.format("detection.onnx"), content=random_bytes(2048)),
    model_case("classifier-random", "classification.onnx", PROTOBUF.format("classification.onnx"),
               content=random_bytes(2048)),
    model_case("recogniser-empty", "recognition.onnx", LOAD_FAILED.format("recognition.onnx"), content=b""),
    model_case("encoder-random", "model_encoder.onnx", PROTOBUF.format("model_encoder.onnx"),
               content=random_bytes(2048), lang="vi"),
    model_case("decoder-missing", "model_decoder.onnx", LOAD_FAILED.format("model_decoder.onnx"), lang="vi"),
    # --- models whose inputs or outputs do not fit ------------------------------
    unfit_case("detector-input-rank-3", "detection.onnx", r"(?i)invalid rank for input",
               write=lambda p: write_passthrough(p, [3, "h", "w"])),
    unfit_case("detector-input-double", "detection.onnx", r"(?i)unexpected input data type",
               write=lambda p: write_passthrough(p, [1, 3, "h", "w"], TensorProto.DOUBLE)),
    unfit_case("classifier-input-rank-2", "classification.onnx", r"(?i)invalid rank for input",
               write=lambda p: write_passthrough(p, ["n", 27648])),
    unfit_case("recogniser-input-int64", "recognition.onnx", r"(?i)unexpected input data type",
               write=lambda p: write_passthrough(p, ["n", 3, 48, "w"], TensorProto.INT64)),
    unfit_case("detector-output-double", "detection.onnx", r"expected a float32 tensor",
               write=lambda p: save_model(p, [helper.make_node("Cast", ["x"], ["output"], to=TensorProto.DOUBLE)],
                                          [tensor_info("x", [1, 3, "h", "w"])],
                                          [tensor_info("output", [1, 3, "h", "w"], TensorProto.DOUBLE)])),
    unfit_case("detector-output-renamed", "detection.onnx", r"(?i)invalid output name.*output",
               write=lambda p: write_detector(p, output_name="probability")),
    unfit_case("detector-output-empty", "detection.onnx", r"does not hold an H x W probability map",
               write=lambda p: write_detector(p, channels=0)),
    unfit_case("detector-output-rank-3", "detection.onnx", r"must have 4 dimensions",
               write=lambda p: write_detector(p, output_rank=3)),
    unfit_case("classifier-output-short", "classification.onnx", r"expected at least 2 per crop",
               write=write_short_classifier),
    unfit_case("recogniser-output-narrow", "recognition.onnx", r"must be \[N, T, 97\], got \[1, 4, 50\]",
               write=write_narrow_recognizer),
    unfit_case("decoder-output-short", "model_decoder.onnx", r"holds fewer than 2 x 6 scores",
               write=lambda p: write_decoder(p, grows_with_steps=False), lang="vi"),
    # --- vocabularies -----------------------------------------------------------
    model_case("vocab-missing", "vocab.json", r"^Cannot open vocab file: .*vocab\.json$", lang="vi"),
    model_case("vocab-directory", "vocab.json", r"^Cannot open vocab file: .*vocab\.json$", lang="vi",
               write=lambda p: p.mkdir()),
    vocab_case("vocab-empty", "", r"parse_error\.101.*unexpected end of input"),
    vocab_case("vocab-not-json", "{chars: []}", r"parse_error\.101.*syntax error"),
    vocab_case("vocab-trailing-text", '{"chars": [], "total_vocab_size": 4} extra', r"parse_error\.101"),
    vocab_case("vocab-bad-utf8", b'{"chars": ["\xff"], "total_vocab_size": 5}', r"parse_error\.101.*UTF-8"),
    vocab_case("vocab-truncated", '{"chars": ["a", "b"], "total_vo', r"parse_error\.101"),
    vocab_case("vocab-top-array", '["a", "b"]', r"type_error\.305.*with array$"),
    vocab_case("vocab-top-string", '"a"', r"type_error\.305.*with string$"),
    vocab_case("vocab-top-number", "42", r"type_error\.305.*with number$"),
    vocab_case("vocab-top-null", "null", r"type_error\.302.*type must be array, but is null$"),
    vocab_case("vocab-chars-missing", '{"total_vocab_size": 6}', r"type must be array, but is null$"),
    vocab_case("vocab-chars-object", '{"chars": {"a": 1}, "total_vocab_size": 6}',
               r"type must be array, but is object$"),
    vocab_case("vocab-chars-number-entry", '{"chars": ["a", 7], "total_vocab_size": 6}',
               r"type must be string, but is number$"),
    vocab_case("vocab-total-missing", '{"chars": ["a", "b"]}', r"type must be number, but is null$"),
    vocab_case("vocab-chars-empty", '{"chars": [], "total_vocab_size": 4}',
               r'"chars" must hold 1 to 65536 entries, found 0$'),
    vocab_case("vocab-chars-past-bound", '{"chars": [' + ",".join(['"a"'] * 65537) + '], "total_vocab_size": 4}',
               r'"chars" must hold 1 to 65536 entries, found 65537$'),
    vocab_case("vocab-total-string", '{"chars": ["a", "b"], "total_vocab_size": "6"}',
               r"type must be number, but is string$"),
    # --- Vietnamese word counts ---------------------------------------------------
    model_case("syllables-header", "syllables-vi.txt", r"^Word counts .*syllables-vi\.txt must start with",
               content=b"tarq-char-lm 1\n3\ta\n", lang="vi"),
    model_case("syllables-count", "syllables-vi.txt", r"syllables-vi\.txt, line 3: expected",
               content=b"tarq-syllables 1\n3\ta\n-3\tb\n", lang="vi"),
    model_case("syllables-spaces", "syllables-vi.txt", r"syllables-vi\.txt: Bad word count entry",
               content=b"tarq-syllables 1\n3\ta  b\n", lang="vi"),
]


def snapshot(root: Path) -> dict[str, tuple[int, int]]:
    """Every file and folder under `root` with its size and modification time,
    apart from the kept originals of replaced weights."""
    found = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = Path(folder) / name
            if name.startswith("good-"):
                continue
            stat = path.lstat()
            found[str(path.relative_to(root))] = (stat.st_size if path.is_file() else 0, stat.st_mtime_ns)
    return found


@pytest.fixture
def setup(tmp_path) -> Setup:
    weights = write_weights_dir(tmp_path / "weights")
    write_encoder(weights / "model_encoder.onnx")
    write_decoder(weights / "model_decoder.onnx")
    (weights / "vocab.json").write_text(json.dumps(VOCAB))
    (weights / "syllables-vi.txt").write_text("tarq-syllables 1\n3\ta\n1\tb\n1\ta b\n")
    page = write_image(tmp_path / "page.png", PAGE_SIZE, [PAGE_RECT])
    (tmp_path / "input").mkdir()
    return Setup(tmp_path, weights, page)


@pytest.mark.parametrize("case", CASES, ids=[c.id for c in CASES])
def test_hostile_input(case, setup):
    engine = OcrEngine(str(setup.weights))
    filepath, lang = case.prepare(setup)
    before = snapshot(setup.root)
    # Annotation on: a call that wrongly went on to the end would write it.
    with pytest.raises(RuntimeError) as error:
        engine.extract(filepath, lang, save_annotated=True)
    assert re.search(case.message, str(error.value)), str(error.value)
    assert snapshot(setup.root) == before

    if case.unfit is None:
        # Nothing was kept of the failed load: once the weights are whole
        # again, the same engine loads them and serves both languages.
        setup.restore()
        assert engine.extract(str(setup.page), "en") == [KNOWN_TEXT]
        assert engine.extract(str(setup.page), "vi") == [VI_TEXT]
        return
    # The unfit model stays loaded: the call fails the same way again, and
    # calls that do not need that model go on as usual.
    with pytest.raises(RuntimeError, match=case.message):
        engine.extract(filepath, lang)
    blank = write_image(setup.root / "blank.png", PAGE_SIZE)
    if case.unfit != "detection.onnx":
        assert engine.extract(str(blank), lang) == []
    if case.unfit in ("recognition.onnx", "model_decoder.onnx"):
        other, text = ("vi", VI_TEXT) if lang == "en" else ("en", KNOWN_TEXT)
        assert engine.extract(str(setup.page), other) == [text]


# ---------------------------------------------------------------------------
# Inputs that are hostile but readable

def test_jpeg_cut_inside_its_pixel_data_is_read_as_far_as_it_goes(setup):
    # The decoder fills the missing rows itself and reports no error, so this
    # is an image like any other: no exception, and the engine goes on.
    cut = setup.root / "input" / "cut.jpg"
    cut.write_bytes(page_bytes(".jpg")[: len(page_bytes(".jpg")) * 2 // 3])
    engine = OcrEngine(str(setup.weights))
    assert isinstance(engine.extract(str(cut), "en"), list)
    assert engine.extract(str(setup.page), "en") == [KNOWN_TEXT]


# ---------------------------------------------------------------------------
# Hostile calls whose failure mode is a crash or a hang: each runs in a child
# process with a timeout, on the stand-in weights of `setup`. The child makes
# the call, then the same call on an engine over an empty directory (a refusal
# that comes before any work is the same there), then a good call on the first
# engine, and reports all three with the files under the root before and after.

CHILD = r'''
import json, os, resource, signal, sys, warnings
from pathlib import Path
from _tarq_core import OcrEngine, extract_text_cpp

root, prepare, call, repair = Path(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
scope = dict(globals(), root=root, weights=str(root / "weights"), page=str(root / "page.png"))
exec(prepare, scope)
engine = OcrEngine(scope["weights"])

def files():
    return sorted([str(p.relative_to(root)), p.lstat().st_size, p.lstat().st_mtime_ns] for p in root.rglob("*"))

def outcome(engine):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            value = eval(call, dict(scope, engine=engine))
        except Exception as error:
            return [type(error).__name__, str(error), []]
    return ["returned", value, [str(w.message) for w in caught]]

before = files()
first = outcome(engine)
after_files = files()
bare = outcome(OcrEngine(str(root / "no-weights")))
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
exec(repair, scope)
good = engine.extract(scope["page"], "en")
print(json.dumps({"first": first, "bare": bare, "good": good, "unchanged": before == after_files}))
'''

# RLIMIT_AS cannot be combined with AddressSanitizer, which reserves terabytes
# of shadow memory up front.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
GIB = 1 << 30


def limit_address_space(extra_gib: float) -> str:
    """Child code: caps the address space at what the child maps now plus `extra_gib`."""
    return ("vm = int([l for l in open('/proc/self/status') if l.startswith('VmSize')][0].split()[1]) * 1024\n"
            f"resource.setrlimit(resource.RLIMIT_AS, (vm + {int(extra_gib * GIB)}, resource.RLIM_INFINITY))\n")


@dataclass
class ChildCase:
    id: str
    call: str         # expression, with engine, page, weights and root in scope
    outcome: str      # the exception's type name, or "returned"
    message: str      # regular expression for the message, or for the warning when the call returns
    prepare: str = ""  # statements run first (they may rebind weights)
    before_work: bool = False  # refused before any model is looked for
    limits_memory: bool = False
    cwd_weights: bool = False  # run from inside the weights directory
    repair: str = ""  # statements run before the good call, to put the weights right


NOT_INITIALISED = "OcrEngine object is not initialised: its __init__\\(weights_dir\\) was not called"
FIFO = "os.mkfifo(root / 'fifo.png')\n"
WRITE_PAGE_COPY = "import shutil; shutil.copy(page, root / 'copy.png')\n"

CHILD_CASES = [
    # 1: an object whose __init__ never ran, called from inside a weights directory.
    ChildCase("uninitialised-engine", "OcrEngine.__new__(OcrEngine).extract(page, lang='en')", "TypeError",
              NOT_INITIALISED, cwd_weights=True),
    # 2, 3: named pipes are refused without being opened.
    ChildCase("fifo-image", "engine.extract(str(root / 'fifo.png'), 'en')", "RuntimeError",
              r"^Cannot read image: .*/fifo\.png \(expected a regular file, found a named pipe\)$",
              prepare=FIFO, before_work=True),
    ChildCase("fifo-annotated", "engine.extract(page, 'en', True, str(root / 'fifo.png'))", "RuntimeError",
              r"/fifo\.png: expected a new or regular file, found a named pipe$", prepare=FIFO, before_work=True),
    # 4, 5: a vocabulary far past the bound, with and without an address-space limit.
    ChildCase("vocab-190MB-limited", "engine.extract(page, 'vi')", "RuntimeError",
              r"vocab\.json is 190000000 bytes; a vocabulary file holds at most 4194304$",
              prepare="os.truncate(root / 'weights' / 'vocab.json', 190_000_000)\n" + limit_address_space(4),
              limits_memory=True),
    ChildCase("vocab-5MB-json", "engine.extract(page, 'vi')", "RuntimeError",
              r"vocab\.json is \d+ bytes; a vocabulary file holds at most 4194304$",
              prepare="(root / 'weights' / 'vocab.json').write_text("
                      "'{\"chars\": [' + ','.join(['\"a\"'] * 1_400_000) + '], \"total_vocab_size\": 4}')\n"),
    # Memory exhaustion while reading an image: an error naming the allocation.
    ChildCase("image-past-address-space", "engine.extract(str(root / 'big.png'), 'en', True)", "RuntimeError",
              r"Insufficient memory\) Failed to allocate \d+ bytes",
              prepare="import numpy as np; from PIL import Image\n"
                      "Image.fromarray(np.zeros((12000, 12000, 3), np.uint8)).save(root / 'big.png')\n"
                      "OcrEngine(weights).extract(page, 'en')  # the thread pool starts before the limit\n"
                      + limit_address_space(0.3),
              limits_memory=True),
    # 7: annotating onto the input, by its own path, a symlink, a hard link.
    *[ChildCase(f"annotate-onto-input-{kind}", f"engine.extract(str(root / 'copy.png'), 'en', True, {target})",
                "RuntimeError", r"it is the input image .*copy\.png, which would be overwritten$",
                prepare=WRITE_PAGE_COPY + link, before_work=True)
      for kind, target, link in [
          ("same-path", "str(root / 'copy.png')", ""),
          ("other-spelling", "str(root / '.' / 'input' / '..' / 'copy.png')", ""),
          ("symlink", "str(root / 'link.png')", "os.symlink(root / 'copy.png', root / 'link.png')\n"),
          ("hard-link", "str(root / 'hard.png')", "os.link(root / 'copy.png', root / 'hard.png')\n"),
      ]],
    # 8: a NUL inside any string argument.
    *[ChildCase(f"nul-in-{argument}", call, "ValueError",
                f"^{argument.removeprefix('module-')} must not contain a NUL character; found one at byte \\d+ of \\d+$")
      for argument, call in [
          ("filepath", "engine.extract(page + '\\0.txt', 'en')"),
          ("annotated_path", "engine.extract(page, 'en', True, str(root / 'out.png\\0.txt'))"),
          ("lang", "engine.extract(page, 'en\\0')"),
          ("weights_dir", "OcrEngine(weights + '\\0/x')"),
          ("module-weights_dir", "extract_text_cpp(page, weights + '\\0/x', lang='en')"),
          ("module-filepath", "extract_text_cpp(page + '\\0.txt', weights, lang='en')"),
      ]],
    # 9: an unsupported language on an image with no text.
    *[ChildCase(f"language-{lang or 'empty'}", f"engine.extract(str(root / 'blank.png'), {lang!r})", "RuntimeError",
                f"^Unsupported language: {lang}$", prepare="from models import PAGE_SIZE, write_image\n"
                "write_image(root / 'blank.png', PAGE_SIZE)\n", before_work=True)
      for lang in ["xx", "EN", ""]],
    # 11: annotated paths that cannot take the image, refused before the work.
    *[ChildCase(f"annotated-{name}", f"engine.extract(page, 'en', True, str(root / {target!r}))", "RuntimeError",
                message, prepare=prepare, before_work=True)
      for name, target, message, prepare in [
          ("missing-directory", "missing/out.png", r"its directory .*/missing does not exist$", ""),
          ("file-as-directory", "page.png/out.png", r"its directory .*/page\.png is not a directory$", ""),
          ("directory", "folder.png", r"expected a new or regular file, found a directory$",
           "(root / 'folder.png').mkdir()\n"),
          ("dev-full-symlink", "full.png", r"expected a new or regular file, found a character device$",
           "os.symlink('/dev/full', root / 'full.png')\n"),
          ("no-extension", "out", r"expected a file name ending in an image format .*, found no extension$", ""),
          ("unknown-extension", "out.txt", r"found the unknown extension \.txt$", ""),
      ]],
    # Special files in the weights directory are not opened either.
    ChildCase("vocab-fifo", "engine.extract(page, 'vi')", "RuntimeError", r"^Cannot open vocab file: .*vocab\.json$",
              prepare="os.remove(root / 'weights' / 'vocab.json'); os.mkfifo(root / 'weights' / 'vocab.json')\n"),
    ChildCase("model-fifo", "engine.extract(page, 'en')", "RuntimeError",
              r"^Load model from .*detection\.onnx failed: expected a regular file, found a named pipe$",
              prepare="os.rename(root / 'weights' / 'detection.onnx', root / 'detection.onnx')\n"
                      "os.mkfifo(root / 'weights' / 'detection.onnx')\n",
              repair="os.replace(root / 'detection.onnx', root / 'weights' / 'detection.onnx')\n"),
    # 11: a write that fails after the work (a file size limit, EFBIG): a
    # warning, the lines returned, no cut file left.
    ChildCase("annotated-write-fails", "engine.extract(page, 'en', True, str(root / 'out.png'))", "returned",
              r"^Cannot write annotated image to .*/out\.png: File too large; nothing was left there$",
              prepare="signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
                      "resource.setrlimit(resource.RLIMIT_FSIZE, (100, resource.RLIM_INFINITY))\n"),
]


TESTS = Path(__file__).resolve().parent
REPO = TESTS.parent


def child_env(**extra: str) -> dict[str, str]:
    """The environment of a child Python: this process's _tarq_core (the
    sanitizer build's, under tests/sanitizer/run.sh), the repository's tarq
    package and the test helpers, whatever the child's working directory."""
    import _tarq_core

    path = [os.path.dirname(_tarq_core.__file__), str(REPO), str(TESTS), os.environ.get("PYTHONPATH", "")]
    return dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, path)), **extra)


def run_child(setup: Setup, case: ChildCase, timeout: float = 180) -> dict:
    cwd = setup.weights if case.cwd_weights else setup.root
    done = subprocess.run([sys.executable, "-c", CHILD, str(setup.root), case.prepare, case.call, case.repair],
                          cwd=cwd, env=child_env(), capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, f"child ended with {done.returncode}:\n{done.stderr[-3000:]}"
    return json.loads(done.stdout.splitlines()[-1])


@pytest.mark.parametrize("case", CHILD_CASES, ids=[c.id for c in CHILD_CASES])
def test_hostile_call_in_child(case, setup):
    if case.limits_memory and UNDER_ASAN:
        pytest.skip("an address-space limit cannot be set under AddressSanitizer")
    page_bytes_before = setup.page.read_bytes()
    report = run_child(setup, case)
    kind, message, caught = report["first"]
    assert kind == case.outcome, report["first"]
    if kind == "returned":
        assert message == [KNOWN_TEXT]
        assert len(caught) == 1 and re.search(case.message, caught[0]), caught
    else:
        assert re.search(case.message, message), message
    if case.before_work:
        assert report["bare"] == report["first"]
    assert report["unchanged"], "the failed call changed files under the root"
    assert setup.page.read_bytes() == page_bytes_before
    assert report["good"] == [KNOWN_TEXT]


# ---------------------------------------------------------------------------
# The real models: a new engine under an address-space limit (its inference
# threads once cost several gigabytes of address space, and a thread that
# failed to start hung the model load), and Ctrl-C during a long page.

@pytest.fixture(scope="module")
def long_page(tmp_path_factory) -> str:
    """The English sample stacked 12 times: 60 lines, several seconds of work."""
    from PIL import Image

    sample = Image.open(REPO / "samples" / "english.png").convert("RGB")
    page = Image.new("RGB", (sample.width, sample.height * 12), "white")
    for i in range(12):
        page.paste(sample, (0, i * sample.height))
    path = tmp_path_factory.mktemp("long") / "long.png"
    page.save(path)
    return str(path)


def run_python(code: str, *args: str, timeout: float = 300) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", code, *args], env=child_env(), capture_output=True, text=True,
                          timeout=timeout)


@pytest.mark.skipif(UNDER_ASAN, reason="an address-space limit cannot be set under AddressSanitizer")
@pytest.mark.parametrize("limit_gib", [3, 4, 5])
def test_new_engine_under_an_address_space_limit(limit_gib, real_weights):
    if not (Path(real_weights) / "vocab.json").is_file():
        pytest.skip("no Vietnamese models in the real weights")
    code = (f"import resource, sys\nresource.setrlimit(resource.RLIMIT_AS, ({limit_gib * GIB}, {limit_gib * GIB}))\n"
            "from _tarq_core import OcrEngine\n"
            "engine = OcrEngine(sys.argv[1])\n"
            "print(engine.extract(sys.argv[2], 'en')[0]); print(engine.extract(sys.argv[3], 'vi')[0])\n")
    done = run_python(code, real_weights, str(REPO / "samples" / "english.png"),
                      str(REPO / "samples" / "vietnamese.png"), timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.splitlines() == ["Opening Hours", "Giờ mở cửa"]


# Work is counted in CPU seconds of the whole process (every inference
# thread), which a busy machine does not stretch as it stretches wall time.
INTERRUPTED_CALL = r'''
import json, os, signal, sys, threading, time
from _tarq_core import OcrEngine
signal.signal(signal.SIGINT, signal.default_int_handler)  # also where the test run ignores SIGINT
engine = OcrEngine(sys.argv[1])
page = sys.argv[2]
full = engine.extract(page, "en")  # loads the models: the timed calls below find them loaded
start = time.process_time()
assert engine.extract(page, "en") == full
whole = time.process_time() - start

def interrupt_a_tenth_in(start):
    while time.process_time() - start < whole / 10:
        time.sleep(0.005)
    os.kill(os.getpid(), signal.SIGINT)

start = time.process_time()
threading.Thread(target=interrupt_a_tenth_in, args=(start,), daemon=True).start()
ended = "returned"
try:
    engine.extract(page, "en")
except KeyboardInterrupt:
    ended = "KeyboardInterrupt"
after = time.process_time() - start
start = time.process_time()
same_after = engine.extract(page, "en") == full
# Of the whole calls before and after the interrupted one, the longer: the
# machine may grow busier meanwhile.
whole = max(whole, time.process_time() - start)
print(json.dumps({"ended": ended, "after": after, "whole": whole, "same_after": same_after}))
'''


def test_ctrl_c_abandons_a_long_call(real_weights, long_page):
    # SIGINT a tenth of the way through, among the detector's tiles (the
    # detector takes a fifth to a half of the call): the call stops at the
    # next tile, well before its end, and the engine then reads the page as
    # before.
    done = run_python(INTERRUPTED_CALL, real_weights, long_page)
    assert done.returncode == 0, done.stderr[-2000:]
    report = json.loads(done.stdout.splitlines()[-1])
    assert report["ended"] == "KeyboardInterrupt"
    assert report["after"] < report["whole"] * 0.4, report
    assert report["same_after"]


def cpu_seconds(pid: int) -> float:
    """CPU time (user and system, every thread) process `pid` has used so far."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_ctrl_c_stops_the_cli_with_status_130(real_weights, long_page, tmp_path):
    import signal
    import time

    env = child_env(PYTHONUNBUFFERED="1")
    # A run started in the background of a shell ignores SIGINT, and so would
    # the CLI; it gets the default disposition back, as from a terminal.
    cli = subprocess.Popen([sys.executable, "-m", "tarq.cli", long_page, long_page, long_page, "--lang", "en",
                            "--weights", real_weights], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           env=env, cwd=tmp_path, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    # A page's header comes out once it is read. The first page's work holds
    # the models' loading, so the second page's is the work a call takes; the
    # signal then lands a quarter of the way into the third page's call.
    first_line = cli.stdout.readline()
    first_read = cpu_seconds(cli.pid)
    line = cli.stdout.readline()
    while line and not line.startswith("==> "):
        line = cli.stdout.readline()
    assert line, "the CLI ended before its second page"
    second_read = cpu_seconds(cli.pid)
    page_work = second_read - first_read
    while cpu_seconds(cli.pid) < second_read + page_work / 4:
        time.sleep(0.005)
    interrupted = cpu_seconds(cli.pid)
    cli.send_signal(signal.SIGINT)
    deadline = time.monotonic() + 120
    while (ended := os.wait4(cli.pid, os.WNOHANG))[0] == 0:
        assert time.monotonic() < deadline, "the CLI went on after Ctrl-C"
        time.sleep(0.01)
    _, status, usage = ended
    cli.returncode = os.waitstatus_to_exitcode(status)
    err = cli.stderr.read()
    cli.stdout.close()
    cli.stderr.close()
    assert first_line.startswith("==> ")
    assert cli.returncode == 130, err
    assert "Traceback" not in err
    assert usage.ru_utime + usage.ru_stime - interrupted < page_work * 0.75


