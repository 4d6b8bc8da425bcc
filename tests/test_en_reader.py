"""The English reader's contract with the engine: its 97 classes, the
exported file (names, dtype, dynamic batch and width, T = W // 4 or twice
that with 2-pixel columns, agreement with PyTorch), the 2-pixel reader made
from a 4-pixel one, the stem that turns the engine's input into the backbone's,
the engine's batching as the training data builds it, the warm start's head,
the reader rebuilt from an exported file, and the training lines' shares.
Runs only where torch is installed (training/setup.sh)."""
from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

torch = pytest.importorskip("torch")
ort = pytest.importorskip("onnxruntime")
cv2 = pytest.importorskip("cv2")

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from training.en import charset  # noqa: E402
from training.en.data import engine_batch, ink_band  # noqa: E402
from training.en.export import check_contract, export  # noqa: E402
from training.en.model import (Reader, ReaderConfig, deeper_encoder, from_vi_weights, split_columns,  # noqa: E402
                               vi_class_rows)

TINY = ReaderConfig(d_model=32, heads=2, enc_layers=1, enc_ff=64, cnn=(8, 8, 16, 16), res_blocks=(1, 0, 1, 0),
                    dropout=0.0, max_src=64)


@pytest.fixture(scope="module", params=[4, 2], ids=["4px", "2px"])
def tiny(request, tmp_path_factory):
    torch.manual_seed(0)
    model = Reader(ReaderConfig.from_dict({**TINY.to_dict(), "column_width": request.param})).eval()
    path = tmp_path_factory.mktemp("en") / "recognition.onnx"
    export(model, path)
    return model, path


def test_classes_are_the_engines():
    assert charset.NUM_CLASSES == 97 and charset.CHARS[charset.SPACE] == " "
    assert charset.encode("Az 09 ~!/") == [charset.CHARS.index(c) for c in "Az 09 ~!/"]
    assert charset.greedy([0, 25, 25, 0, 25, 95, 96, 0]) == "HH  "
    with pytest.raises(ValueError, match="printable ASCII"):
        charset.encode("café")


# Batch, width: the smallest engine batch, an odd width, and a width whose
# 250 columns run past the tiny model's 64 positions.
@pytest.mark.parametrize("n,width", [(1, 320), (3, 333), (2, 1001)])
def test_export_honours_the_contract(tiny, n, width):
    model, path = tiny
    check_contract(path)
    s = ort.InferenceSession(str(path), providers=["CPUExecutionProvider"])
    assert [i.name for i in s.get_inputs()] == ["x"] and [o.name for o in s.get_outputs()] == ["output"]
    x = np.random.default_rng(width).uniform(-1, 1, (n, 3, 48, width)).astype(np.float32)
    got = s.run(["output"], {"x": x})[0]
    assert got.dtype == np.float32 and got.shape == (n, width // 4 * (4 // model.cfg.column_width), 97)
    with torch.no_grad():
        want = model(torch.from_numpy(x)).numpy()
    assert np.abs(got - want).max() < 1e-4


def test_split_reader_reads_each_column_twice_until_trained():
    torch.manual_seed(3)
    four = Reader(TINY).eval()
    with torch.no_grad():
        four.src_pos.normal_()  # positions that matter, past the last one too
    two = split_columns(four.state_dict(), ReaderConfig.from_dict({**TINY.to_dict(), "column_width": 2})).eval()
    x = torch.randn(2, 3, 48, 600)  # 150 columns: past the 64 positions of the 4-pixel reader
    with torch.no_grad():
        want, got = four(x), two(x)
    assert got.shape == (2, 300, 97)
    assert (got[:, 0::2] - want).abs().max() < 1e-4 and (got[:, 1::2] - want).abs().max() < 1e-4
    with pytest.raises(ValueError, match="2-pixel"):
        split_columns(four.state_dict(), TINY)


def test_deeper_encoder_reads_as_the_reader_it_grew_from_until_trained():
    torch.manual_seed(5)
    one = Reader(TINY).eval()
    deeper = ReaderConfig.from_dict({**TINY.to_dict(), "enc_layers": 3})
    three = deeper_encoder(one.state_dict(), deeper).eval()
    x = torch.randn(2, 3, 48, 400)
    with torch.no_grad():
        assert (three(x) - one(x)).abs().max() < 1e-5
    # The new layers learn: their output projections get gradients.
    three.train()
    three(x).logsumexp(-1).sum().backward()
    assert all(layer.att.out.weight.grad.abs().sum() > 0 for layer in three.enc_layers[1:])
    with pytest.raises(ValueError, match="fewer than 1"):
        deeper_encoder(one.state_dict(), TINY)


# Ink rows (first, last) on a 60-row white crop -> the rows ink_band keeps.
@pytest.mark.parametrize("ink,kept", [
    ((20, 37), (17, 41)),   # 18 ink rows: a pad of 3 above and below
    ((1, 6), (0, 9)),       # a pad of 2 at least, cut at the top edge
    (None, (0, 60)),        # no ink: the whole crop
    ((3, 55), (0, 60)),     # the band would keep more than nine tenths: the whole crop
])
def test_ink_band_keeps_the_ink_rows_and_a_pad(ink, kept):
    crop = np.full((60, 80, 3), 250, np.uint8)
    if ink is not None:
        crop[ink[0]:ink[1] + 1, 30:50] = 20
    band = ink_band(crop)
    assert band.shape == (kept[1] - kept[0], 80, 3)
    assert np.array_equal(band, crop[kept[0]:kept[1]])


# Reference, reading -> share of the reference's equal pairs the reading holds.
@pytest.mark.parametrize("ref,hyp,share", [
    ("all off", "all off", 1.0),
    ("all off", "al of", 0.0),
    ("http://a  b", "http:/a  b", 0.5),   # the two spaces are no pair; "tt" kept, "//" lost
    ("lll", "ll", 0.5),                   # overlapping pairs count each
    ("abc", "xyz", 1.0),                  # no pairs to lose
])
def test_doubled_read_counts_equal_pairs_kept(ref, hyp, share):
    from training.en.evaluate import doubled_read
    assert doubled_read([ref], [hyp]) == pytest.approx(share)


def test_contract_check_names_what_is_wrong(tiny, tmp_path):
    import onnx
    m = onnx.load(str(tiny[1]))
    m.graph.output[0].name = "scores"
    for node in m.graph.node:
        node.output[:] = ["scores" if o == "output" else o for o in node.output]
    bad = tmp_path / "bad.onnx"
    onnx.save(m, str(bad))
    with pytest.raises(ValueError, match="'output'"):
        check_contract(bad)


def test_stem_gives_the_backbone_bgr_planes_at_32_rows(tiny):
    rng = np.random.default_rng(1)
    crop = rng.integers(0, 256, (30, 150, 3), dtype=np.uint8)
    x = engine_batch([crop])
    with torch.no_grad():
        got = tiny[0].stem(torch.from_numpy(x))[0].numpy()
    rgb48 = cv2.resize(crop, (240, 48), interpolation=cv2.INTER_LINEAR).astype(np.float32) / 255
    want = cv2.resize(rgb48[:, :, ::-1].copy(), (240, 32), interpolation=cv2.INTER_AREA).transpose(2, 0, 1)
    assert got.shape == (3, 32, 320)
    assert np.abs(got[:, :, :240] - want).max() < 1e-5
    assert np.abs(got[:, :, 240:] - 0.5).max() < 1e-6  # the engine's zero padding is mid grey


# Crop shapes (rows, cols) -> batch width and each crop's resized width.
@pytest.mark.parametrize("shapes,width,resized", [
    ([(48, 100)], 320, [100]),
    ([(30, 31)], 320, [50]),
    ([(10, 1000), (20, 300)], 4800, [4800, 720]),
    ([(7, 100)], 685, [685]),  # ceil(48 x 100 / 7) = 686 is capped at the truncated batch width
])
def test_engine_batch_widths_and_padding(shapes, width, resized):
    crops = [np.full(s + (3,), 255, np.uint8) for s in shapes]
    x = engine_batch(crops)
    assert x.shape == (len(crops), 3, 48, width) and x.dtype == np.float32
    for row, w in zip(x, resized):
        assert np.all(row[:, :, :w] == 1.0) and np.all(row[:, :, w:] == 0.0)


@pytest.mark.parametrize("bad", [[], [np.zeros((0, 5, 3), np.uint8)], [np.zeros((5, 5), np.uint8)],
                                 [np.zeros((5, 5, 3), np.float32)]])
def test_engine_batch_rejects_what_the_engine_never_feeds(bad):
    with pytest.raises(ValueError, match="expected"):
        engine_batch(bad)


# Crop widths (48 rows each, sorted) -> sizes of the training batches, at most
# 4 crops and 4 x 960 input columns each.
@pytest.mark.parametrize("widths,sizes", [
    ([100] * 9, [4, 4, 1]),
    ([100, 1000, 1000, 1000], [3, 1]),         # 3 x 1000 fits, 4 x 1000 does not
    ([5000, 5000], [1, 1]),                    # wider than the budget: alone
])
def test_training_batches_of_long_lines_hold_fewer(widths, sizes):
    from training.en.data import chunk_by_width
    pool = [(np.zeros((48, w, 3), np.uint8), str(i)) for i, w in enumerate(widths)]
    chunks = chunk_by_width(pool, 4, 4 * 960)
    assert [len(c) for c in chunks] == sizes
    assert [t for c in chunks for _, t in c] == [str(i) for i in range(len(widths))]


def test_warm_start_head_reads_the_vietnamese_rows():
    from training.vi.model import ModelConfig, Recognizer
    vcfg = ModelConfig(d_model=32, heads=2, enc_layers=1, enc_ff=64, dec_d=24, dec_heads=2, dec_layers=1,
                       dec_ff=48, cnn=(8, 8, 16, 16), res_blocks=(1, 0, 1, 0), dropout=0.0)
    torch.manual_seed(2)
    vi = Recognizer(vcfg)
    reader = from_vi_weights(vi.state_dict(), TINY)
    rows = vi_class_rows()
    assert torch.equal(reader.head.weight[:96], vi.ctc_head.weight[rows[:96]])
    assert torch.equal(reader.backbone.body[0][0].weight, vi.backbone.body[0][0].weight)
    with torch.no_grad():
        scores = reader.eval()(torch.randn(2, 3, 48, 400) * 3)
    assert int((scores.argmax(-1) == 96).sum()) == 0


def test_validation_text_keeps_to_its_paragraphs():
    from training.en import corpus
    if not corpus.source_files():
        pytest.skip("no Debian documentation installed (training/en/setup.sh)")
    assert not any("maint-guide" in f for f in corpus.source_files())
    paras = corpus.paragraphs()
    assert paras["val"] and all(corpus.is_val(p) for p in paras["val"][:500])
    assert not any(corpus.is_val(p) for p in paras["train"][:500])


def test_small_print_is_typeset_small_in_training_only():
    from training.en.data import EnglishRenderer
    rng = np.random.default_rng(3)
    try:
        train = EnglishRenderer("train", rng, ink_band_share=0.0, small_share=1.0)
        val = EnglishRenderer("val", rng, ink_band_share=0.0, small_share=1.0)
    except (RuntimeError, FileNotFoundError) as e:
        pytest.skip(f"training fonts or texts not installed: {e}")
    sizes = [train._size() for _ in range(200)]
    assert train.small and min(sizes) == 9 and max(sizes) == 17
    assert min(val._size() for _ in range(200)) >= 18 and not val.small
    crop, _ = train.sample()
    assert crop.dtype == np.uint8 and crop.ndim == 3 and crop.shape[0] < 60


def training_packages_missing() -> list[str]:
    """The Debian packages of training/setup.sh's list that are not installed."""
    script = (Path(__file__).resolve().parents[1] / "training" / "setup.sh").read_text(encoding="utf-8")
    packages = re.search(r"^packages=\(([^)]*)\)", script, re.MULTILINE).group(1).split()
    try:
        status = subprocess.run(["dpkg-query", "-W", "-f=${Package} ${Status}\n", *packages],
                                capture_output=True, text=True).stdout
    except FileNotFoundError:
        return packages
    installed = {line.split()[0] for line in status.splitlines() if line.endswith("ok installed")}
    return [p for p in packages if p not in installed]


def test_common_faces_are_training_families_and_take_their_share():
    from training.en.data import COMMON_FAMILIES, EnglishRenderer
    try:
        train = EnglishRenderer("train", np.random.default_rng(4), common_share=1.0)
        val = EnglishRenderer("val", np.random.default_rng(4), common_share=1.0)
    except (RuntimeError, FileNotFoundError) as e:
        pytest.skip(f"training fonts or texts not installed: {e}")
    # Some of the fonts can be there without the rest (the benchmark's set-up
    # installs a few): the families are checked where training/setup.sh has
    # installed its packages.
    missing = training_packages_missing()
    if missing:
        pytest.skip(f"training fonts not all installed (no {', '.join(missing)}): run training/setup.sh")
    # A misspelt or missing family would quietly leave the share to the others.
    assert sorted(f[0].family for f in train.common_families) == sorted(COMMON_FAMILIES)
    assert all(train._face(train.families).family in COMMON_FAMILIES for _ in range(100))
    assert not val.common_families
    # Partial faces keep their own draw.
    assert train.partial_families and all(train._face(train.partial_families).missing for _ in range(20))


@pytest.mark.parametrize("renderer", ["training.en.data:EnglishRenderer", "training.vi.data:LineRenderer"])
def test_shaped_layout_in_training_only_and_refused_without_raqm(renderer, monkeypatch):
    import importlib

    from PIL import ImageFont, features

    module, name = renderer.split(":")
    make = getattr(importlib.import_module(module), name)
    try:
        train = make("train", np.random.default_rng(5), shaped_share=1.0)
        val = make("val", np.random.default_rng(5), shaped_share=1.0)
        unshaped = make("train", np.random.default_rng(5), shaped_share=0.0)
    except (RuntimeError, FileNotFoundError) as e:
        pytest.skip(f"training fonts, texts or raqm not installed: {e}")
    assert train._layout() == ImageFont.Layout.RAQM and val._layout() == ImageFont.Layout.BASIC
    crop, _ = train.sample() if hasattr(train, "sample") else train.render()
    assert crop.dtype == np.uint8 and crop.ndim == 3
    # Without a share the layout draws no random number: older runs' lines
    # are drawn as they were.
    state = unshaped.rng.bit_generator.state
    assert unshaped._layout() == ImageFont.Layout.BASIC and unshaped.rng.bit_generator.state == state
    monkeypatch.setattr(features, "check", lambda name: False)
    with pytest.raises(RuntimeError, match="raqm"):
        make("train", np.random.default_rng(5), shaped_share=0.5)
    make("train", np.random.default_rng(5), shaped_share=0.0)


@pytest.mark.parametrize("text,turned", [("Python", True), ("SOS 1001", False), ("pod", False), ("NOON", False)])
def test_turned_lines_read_as_no_text_unless_turned_they_read_as_letters(text, turned, monkeypatch):
    from training.en import data
    from training.en.data import EnglishRenderer
    monkeypatch.setattr(data, "CHANNEL_SWAP_SHARE", 0.0)
    monkeypatch.setattr(data, "INVERTED_SHARE", 0.0)
    try:
        r = EnglishRenderer("train", np.random.default_rng(1), ink_band_share=0.0, turned_share=1.0)
    except (RuntimeError, FileNotFoundError) as e:
        pytest.skip(f"training fonts or texts not installed: {e}")
    crop = np.arange(2 * 3 * 3, dtype=np.uint8).reshape(2, 3, 3)
    r.render = lambda: (crop, text)
    got, label = r.sample()
    assert label == ("" if turned else text)
    assert np.array_equal(got, crop[::-1, ::-1] if turned else crop)


def test_reader_rebuilt_from_its_export_computes_the_same(tmp_path):
    from training.en.from_onnx import reader_from_onnx
    cfg = ReaderConfig.from_dict({**TINY.to_dict(), "column_width": 2})
    torch.manual_seed(4)
    model = Reader(cfg).eval()
    with torch.no_grad():  # weights and statistics as training leaves them, none equal to another
        for p in model.parameters():
            p.add_(torch.randn_like(p) * 0.1)
        for m in model.modules():
            if isinstance(m, torch.nn.BatchNorm2d):
                m.running_mean.normal_(), m.running_var.uniform_(0.5, 2)
    path = tmp_path / "recognition.onnx"
    export(model, path)
    rebuilt = reader_from_onnx(path, cfg)
    x = torch.randn(2, 3, 48, 400)
    with torch.no_grad():
        assert (rebuilt(x) - model(x)).abs().max() < 1e-4
    # In training mode the batch norms would use batch statistics: only eval
    # mode is the file's function, which is why training keeps them so.
    assert all(float(m.running_var.min()) == pytest.approx(1 - m.eps) for m in rebuilt.modules()
               if isinstance(m, torch.nn.BatchNorm2d))
    with pytest.raises(ValueError, match="other shapes"):
        reader_from_onnx(path, ReaderConfig.from_dict({**cfg.to_dict(), "enc_ff": 128}))


@pytest.mark.parametrize("renderer", ["training.en.data:EnglishRenderer", "training.vi.data:LineRenderer"])
def test_degraded_lines_are_shrunk_faded_and_compressed(renderer):
    import importlib

    from training.vi.data import DEGRADED_TYPE
    module, name = renderer.split(":")
    try:
        train = getattr(importlib.import_module(module), name)("train", np.random.default_rng(6), degraded_share=1.0)
    except (RuntimeError, FileNotFoundError) as e:
        pytest.skip(f"training fonts or texts not installed: {e}")
    crop = np.full((80, 400, 3), 240, np.uint8)
    crop[30:50, 20:380] = 20
    train.type_size = 40
    for _ in range(20):
        out = train._degrade(crop, 80)
        assert out.dtype == np.uint8 and out.shape[2] == 3
        assert 80 * DEGRADED_TYPE[0] / 40 - 1 <= out.shape[0] <= 80 * DEGRADED_TYPE[1] / 40 + 1
        assert out.shape[1] / out.shape[0] == pytest.approx(5, rel=0.1)
    train.type_size = 6  # print smaller than the range is left at its size
    assert train._degrade(crop, 80).shape == crop.shape
