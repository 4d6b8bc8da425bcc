"""The Vietnamese training pipeline's contract with the engine: the alphabet
and vocab.json, the exported encoder/decoder pair and step decoder (names, dtypes,
dynamic width and length, agreement with PyTorch, causality), the engine's
pre-processing as the training data applies it, and the checks that keep
wrongly drawn fonts and held-out words out of the training lines. Runs only
where torch is installed (training/setup.sh)."""

from __future__ import annotations

import dataclasses
import json
import sys
import unicodedata
from pathlib import Path

import numpy as np
import pytest

torch = pytest.importorskip("torch")
ort = pytest.importorskip("onnxruntime")
onnx = pytest.importorskip("onnx")

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from tarq import names  # noqa: E402
from training.vi import vocab  # noqa: E402
from training.vi.export import OnnxPair, export, weights_id  # noqa: E402
from training.vi.model import (LOOP_MARGIN, ModelConfig, Recognizer, character_centres, feature_lengths,  # noqa: E402
                                greedy_decode)
from training.vi.checkpoint import load_warm_weights  # noqa: E402

TINY = ModelConfig(d_model=32, heads=2, enc_layers=1, enc_ff=64, dec_d=24, dec_heads=2,
                   dec_layers=2, dec_ff=48, cnn=(8, 8, 16, 16), res_blocks=(1, 0, 1, 0), dropout=0.0)


def act(model):
    """Randomises the parts that start as zeros, so that tests see them act."""
    torch.nn.init.normal_(model.end_pos.weight)
    for stage in model.backbone.blocks:
        for block in stage:
            torch.nn.init.uniform_(block.branch[2].weight, 0.5, 1.5)


def test_alphabet_has_every_vietnamese_letter_in_both_cases():
    chars = set(vocab.CHARS)
    base = "aăâeêioôơuưy"
    toned = {unicodedata.normalize("NFC", v + t) for v in base for t in "\u0300\u0301\u0309\u0303\u0323"}
    letters = set("abcdefghijklmnopqrstuvwxyzăâđêôơư") | toned
    assert len(toned) == 60
    assert letters | {c.upper() for c in letters} <= chars
    assert set("0123456789") <= chars and set("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~ ") <= chars
    assert len(vocab.CHARS) == len(chars) == 229 and vocab.VOCAB_SIZE == 233


def test_vocab_json_round_trip_and_engine_decode_rule(tmp_path):
    path = tmp_path / "vocab.json"
    vocab.write_vocab(path)
    data = json.loads(path.read_text(encoding="utf-8"))
    assert data["chars"] == vocab.CHARS and data["total_vocab_size"] == 4 + len(vocab.CHARS)
    # Decomposed input is taken in its precomposed form.
    text = unicodedata.normalize("NFD", "Nguyễn Văn Đức, 12/05: ỞỠ!")
    ids = vocab.encode(text)
    assert all(i >= 4 for i in ids) and len(ids) == len(unicodedata.normalize("NFC", text))
    assert vocab.decode([1] + ids + [2, 10]) == unicodedata.normalize("NFC", text)
    assert vocab.decode([1, 0, ids[0], 3, 2]) == vocab.CHARS[ids[0] - 4]
    assert vocab.decode(ids[:2]) == vocab.decode([1] + ids[:2])  # no <sos>: read from the start


@pytest.fixture(scope="module", params=[4, 2], ids=lambda c: f"{c}px-columns")
def exported(tmp_path_factory, request):
    torch.manual_seed(3)
    model = Recognizer(dataclasses.replace(TINY, column_width=request.param, max_src=320)).eval()
    act(model)
    out = tmp_path_factory.mktemp("vi_model")
    export(model, out)
    return model, out


def test_exported_pair_has_the_engines_interface(exported):
    _, out = exported
    assert sorted(p.name for p in out.iterdir()) == ["model_decoder.onnx", "model_decoder_step.onnx",
                                                     "model_encoder.onnx", "vocab.json"]
    enc = ort.InferenceSession(str(out / "model_encoder.onnx"), providers=["CPUExecutionProvider"])
    dec = ort.InferenceSession(str(out / "model_decoder.onnx"), providers=["CPUExecutionProvider"])
    (enc_in,) = enc.get_inputs()
    assert enc_in.type == "tensor(float)" and enc_in.shape[:3] == [1, 3, 32] and isinstance(enc_in.shape[3], str)
    assert [o.name for o in enc.get_outputs()] == ["memory"]
    assert [(i.name, i.type) for i in dec.get_inputs()] == [("tgt_inp", "tensor(int64)"), ("memory", "tensor(float)")]
    assert [o.name for o in dec.get_outputs()] == ["output"]
    # Dynamic width and length: the engine's extreme widths and prefixes.
    for width in (32, 512):
        memory = enc.run(["memory"], {enc_in.name: np.zeros((1, 3, 32, width), np.float32)})[0]
        for steps in (1, 130):
            tokens = np.ones((steps, 1), np.int64)
            (scores,) = dec.run(["output"], {"tgt_inp": tokens, "memory": memory})
            assert scores.shape == (1, steps, TINY.vocab_size)


def test_decoder_rows_read_as_each_line_alone(exported):
    """The engine decodes crops of one width as a batch and must get exactly
    the scores of decoding each alone."""
    _, out = exported
    enc = ort.InferenceSession(str(out / "model_encoder.onnx"), providers=["CPUExecutionProvider"])
    dec = ort.InferenceSession(str(out / "model_decoder.onnx"), providers=["CPUExecutionProvider"])
    rng = np.random.default_rng(5)
    memories = [enc.run(["memory"], {enc.get_inputs()[0].name: rng.random((1, 3, 32, 150), np.float32)})[0]
                for _ in range(3)]
    tokens = rng.integers(4, TINY.vocab_size, (9, 3))
    tokens[0] = vocab.SOS
    (batched,) = dec.run(["output"], {"tgt_inp": tokens, "memory": np.concatenate(memories)})
    for b, memory in enumerate(memories):
        (alone,) = dec.run(["output"], {"tgt_inp": tokens[:, b:b + 1].copy(), "memory": memory})
        np.testing.assert_array_equal(batched[b], alone[0])


@pytest.mark.parametrize("width", [32, 110, 512])
def test_onnx_scores_and_greedy_tokens_match_pytorch(exported, width):
    model, out = exported
    rng = np.random.default_rng(width)
    planes = rng.random((3, 32, width), dtype=np.float32)
    pair = OnnxPair(out)
    tokens = [1] + [int(t) for t in rng.integers(4, vocab.VOCAB_SIZE, size=20)]
    with torch.no_grad():
        x = torch.from_numpy(planes)[None]
        full = model.infer(torch.tensor([tokens]), model.encode(x))[0].numpy()
    memory = pair.encode(planes)
    for t in (1, 7, len(tokens)):
        # The engine reads the last step's scores at element (T - 1) x V.
        np.testing.assert_allclose(pair.step(tokens[:t], memory), full[t - 1], atol=1e-4)
    pt_tokens, _ = greedy_decode(model, x)
    assert pair.greedy(planes) == pt_tokens
    assert pair.greedy(planes, cached=True) == pt_tokens


def test_step_decoder_scores_each_position_as_the_decoder(exported):
    """The step decoder, fed one token at a time with the keys and values it
    handed back, scores every position of a batch as the decoder does over
    the whole prefix, and is tied to it by the weights' tag."""
    model, out = exported
    pair = OnnxPair(out)
    rng = np.random.default_rng(11)
    memory = np.concatenate([pair.encode(rng.random((3, 32, 150), dtype=np.float32)) for _ in range(2)])
    tokens = rng.integers(4, TINY.vocab_size, (24, 2))
    tokens[0] = vocab.SOS
    (full,) = pair.dec.run(["output"], {"tgt_inp": tokens, "memory": memory})
    past = pair.empty_past(memory)
    for t in range(len(tokens)):
        out_t, past = pair.step_dec.run(["output", "present"],
                                        {"tgt_inp": tokens[t:t + 1], "memory": memory, "past": past})
        assert out_t.shape == (2, 1, TINY.vocab_size) and past.shape[3] == t + 1
        np.testing.assert_allclose(out_t[:, 0], full[:, t], atol=1e-4)
    tags = [{e.key: e.value for e in onnx.load(str(out / name)).metadata_props}[names.DECODER_WEIGHTS_KEY]
            for name in (names.DECODER, names.DECODER_STEP)]
    assert tags[0] == tags[1] == weights_id(model)


def test_reading_ends_a_margin_past_the_ctc_count(exported):
    """Untrained weights do not find <eos> by themselves: the exported
    decoder ends the line LOOP_MARGIN characters past the count the encoder
    hands over, and scores every position before that as the decoder does."""
    model, out = exported
    pair = OnnxPair(out)
    memory = pair.encode(np.random.default_rng(5).random((3, 32, 96), dtype=np.float32))
    memory[0, -1, 1, :, 0] = 3.0
    tokens = [vocab.SOS]
    while vocab.EOS not in tokens and len(tokens) < 130:
        tokens.append(int(np.argmax(pair.step(tokens, memory))))
    assert len(tokens) == 1 + 3 + LOOP_MARGIN + 1 and tokens[-1] == vocab.EOS
    with torch.no_grad():
        own = model.decode(torch.tensor([tokens[:-1]]), torch.from_numpy(memory))[0].numpy()
    for t in range(1, len(tokens) - 1):
        np.testing.assert_allclose(pair.step(tokens[:t], memory), own[t - 1], atol=1e-4)


def test_decoder_is_causal(exported):
    """A prefix's scores must not depend on tokens after it, or training
    (teacher forcing with a causal mask) and the engine's loop disagree."""
    model, _ = exported
    with torch.no_grad():
        memory = model.encode(torch.rand(1, 3, 32, 96))
        a = model.decode(torch.tensor([[1, 20, 30, 40, 50]]), memory)
        b = model.decode(torch.tensor([[1, 20, 30, 99, 7]]), memory)
    torch.testing.assert_close(a[:, :3], b[:, :3])
    assert not torch.allclose(a[:, 3:], b[:, 3:])


B = vocab.PAD  # the CTC blank


@pytest.mark.parametrize("path, centres", [
    ([B, 5, 5, B, 5, 7, B], [0, 0.5, 1, 1, 1.5, 2.5, 3]),  # repeat merged; blank splits a double letter
    ([5, 6, 6, 6], [0.5, 1.5, 2, 2]),
    ([B, B, B], [0, 0, 0]),
    ([9], [0.5]),
])
def test_character_centres_count_the_ctc_greedy_path(path, centres):
    got = character_centres(torch.tensor([path]))
    assert got.tolist() == [centres]


def test_character_count_is_read_at_each_lines_own_last_column():
    """In a padded batch the CTC head may see characters in the padding; the
    count handed to the decoder must stop at the line's own last column."""
    model = Recognizer(TINY).eval()
    paths = torch.tensor([[5, B, 6, 7, 8, 9],    # 2 columns of its own: 1 character (the 6 starts in padding)
                          [5, 5, B, 5, 7, B]])   # all 6 columns: 5, 5, 7 -> 3 characters
    scores = torch.nn.functional.one_hot(paths, TINY.vocab_size).float()
    x = torch.randn(2, 6, TINY.d_model)
    count = model.memory(x, scores, torch.tensor([2, 6]))[:, -1, 1, :, 0]
    assert count.tolist() == [[1.0] * 6, [3.0] * 6]
    # Unbatched, the last column is the line's own.
    assert model.memory(x[:1], scores[:1])[:, -1, 1, :, 0].tolist() == [[5.0] * 6]


@pytest.fixture
def data_module():
    pytest.importorskip("cv2")
    pytest.importorskip("fontTools")
    from training.vi import data
    return data


@pytest.mark.parametrize("cols, rows, width", [
    (100, 32, 100), (105, 32, 110), (63, 20, 100), (20, 32, 32), (2000, 32, 512),
])
def test_training_input_width_follows_the_engine(data_module, cols, rows, width):
    crop = np.zeros((rows, cols, 3), np.uint8)
    assert data_module.preprocess(crop).shape == (3, 32, width)


def test_training_input_planes_are_blue_green_red(data_module):
    crop = np.zeros((32, 64, 3), np.uint8)
    crop[..., 0] = 255  # red in the engine's RGB crops
    planes = data_module.preprocess(crop)
    assert planes.dtype == np.float32
    np.testing.assert_allclose(planes[2], 1.0, atol=1e-6)
    np.testing.assert_allclose(planes[:2], 0.0, atol=1e-6)


@pytest.mark.parametrize("rows, cols, text_rows, target, size", [
    (40, 600, 40, 12, (180, 12)),     # a box along the text: the crop comes down to the target
    (140, 1000, 40, 12, (300, 42)),   # an upright box 100 rows taller than a slanted line's text
    (40, 600, 40, 40, None),          # small enough already
])
def test_low_resolution_shrinks_the_text_not_the_box(data_module, rows, cols, text_rows, target, size):
    assert data_module.shrunk_size(rows, cols, text_rows, target) == size


def _box_font(path, chars, same=()):
    """A TrueType font mapping ``chars``, each letter a box of its own size
    except the pairs in ``same``, which share one."""
    from fontTools.fontBuilder import FontBuilder
    from fontTools.pens.ttGlyphPen import TTGlyphPen

    boxes = {c: (100 + 40 * (i % 14), 200 + 60 * (i // 14)) for i, c in enumerate(chars)}
    for a, b in same:
        boxes[b] = boxes[a]
    names = {c: f"g{i}" for i, c in enumerate(chars)}

    def box(w, h):
        pen = TTGlyphPen(None)
        pen.moveTo((0, 0)); pen.lineTo((0, h)); pen.lineTo((w, h)); pen.lineTo((w, 0))
        pen.closePath()
        return pen.glyph()

    fb = FontBuilder(1000, isTTF=True)
    fb.setupGlyphOrder([".notdef"] + list(names.values()))
    fb.setupCharacterMap({ord(c): names[c] for c in chars})
    fb.setupGlyf({".notdef": box(500, 700), **{names[c]: box(*boxes[c]) for c in chars}})
    fb.setupHorizontalMetrics({".notdef": (600, 0), **{names[c]: (700, 0) for c in chars}})
    fb.setupHorizontalHeader(ascent=1000, descent=-200)
    fb.setupNameTable({"familyName": "Boxes", "styleName": "Regular"})
    fb.setupOS2()
    fb.setupPost()
    fb.save(str(path))


def test_faces_that_draw_two_letters_alike_are_found(tmp_path):
    """A face whose "Ậ" carries no circumflex would label "Ạ"-looking ink
    "Ậ". Glyph heights reach well above the cap line, as stacked marks do,
    so a clipped render would also show up as a clash."""
    pytest.importorskip("PIL")
    pytest.importorskip("fontTools")
    from training.vi import fonts

    path = tmp_path / "boxes.ttf"
    # "I" and "l" are alike in many designs, and allowed.
    _box_font(path, [c for c in vocab.CHARS if c.isalpha()], same=[("Ạ", "Ậ"), ("l", "I")])
    assert fonts._clashes(str(path), 0) == [("Ạ", "Ậ")]


def test_partial_faces_lack_only_toned_letters_and_train_on_what_they_draw(tmp_path):
    """A face without some toned letters trains on lines that avoid them; one
    without an ASCII character is never used."""
    pytest.importorskip("PIL")
    pytest.importorskip("fontTools")
    from training.vi import fonts

    lacking = "ạảựưĐ"
    chars = [c for c in vocab.CHARS if c != " "]
    (tmp_path / "a").mkdir(), (tmp_path / "b").mkdir()
    _box_font(tmp_path / "a" / "partial.ttf", [c for c in chars if c not in lacking])
    _box_font(tmp_path / "b" / "no_q.ttf", [c for c in chars if c not in lacking + "q"])
    assert fonts.scan_fonts([str(tmp_path)]) == []
    (face,) = fonts.scan_fonts([str(tmp_path)], partial=True)
    assert face.path.endswith("partial.ttf")
    assert sorted(face.missing) == sorted(lacking)

    for text, drawn in [
        ("ngựa đẹp", "ngua đẹp"),      # "ự" loses its tone, then its horn: "ư" is lacking too
        ("ĐẢ Ư", "DẢ Ư"),
        ("tạ tả tá", "ta ta tá"),
        ("pho 12", "pho 12"),
    ]:
        assert fonts.drawable(text, face.missing) == drawn
    assert fonts.drawable("ngọc", "ọ") == "ngoc"
    assert fonts.drawable("xuống", "ố") == "xuông"


@pytest.mark.parametrize("split, other", [("train", "val"), ("val", "train")])
def test_lines_never_use_the_other_splits_words(split, other):
    """Validation must measure reading, not recall: no training line may hold
    a validation word, and validation lines hold no training word."""
    from training.vi import text
    if not (Path(text.VI_DIC).exists() and Path(text.EN_WORDS).exists()):
        pytest.skip("word lists not installed (training/setup.sh)")
    own, forbidden = text.split_words(split), text.split_words(other)
    assert own and forbidden and not own & forbidden
    sampler = text.TextSampler(split, np.random.default_rng(5))
    runs = [w for _ in range(400) for w in text.letter_runs(sampler.sample())]
    assert runs and not [w for w in runs if w in forbidden]


def test_tone_variants_change_only_marks_and_avoid_validation_words():
    """Tone variants are drawn for training lines: the same letters under
    other marks, any of the six tones, and never a held-out word."""
    from training.vi import text
    if not Path(text.VI_DIC).exists():
        pytest.skip("word list not installed (training/setup.sh)")

    def bare(w):
        d = unicodedata.normalize("NFD", w.replace("đ", "d").replace("Đ", "D"))
        return "".join(c for c in d if not unicodedata.combining(c))

    sampler = text.TextSampler("train", np.random.default_rng(11))
    held = text.held_out_words()
    marks = set()
    changed = 0
    for word in sampler.vi[::20]:
        variant = sampler._tone_variant(word)
        assert bare(variant) == bare(word) and vocab.is_encodable(variant)
        assert variant.lower() not in held
        changed += variant != word
        marks |= {c for c in unicodedata.normalize("NFD", variant) if unicodedata.combining(c)}
    assert changed > 0.9 * len(sampler.vi[::20])
    assert {"\u0300", "\u0301", "\u0309", "\u0303", "\u0323"} <= marks


def test_warm_start_fits_the_current_alphabet_and_model():
    path = Path(__file__).resolve().parents[1] / "training" / "vi" / "warm_start.pt"
    warm = torch.load(path, map_location="cpu", weights_only=False)
    assert warm["vocab"] == vocab.CHARS
    model = Recognizer(ModelConfig.from_dict(warm["config"]))
    model.load_state_dict(warm["model"])


def test_growing_a_trained_model_keeps_its_outputs():
    torch.manual_seed(5)
    small = Recognizer(dataclasses.replace(TINY, res_blocks=(0, 0, 0, 0))).eval()
    act(small)
    grown = Recognizer(dataclasses.replace(TINY, enc_layers=TINY.enc_layers + 2)).eval()
    load_warm_weights(grown, small.state_dict())
    image = torch.rand(1, 3, 32, 96)
    tokens = torch.tensor([[vocab.SOS] + vocab.encode("Việt")])
    assert torch.equal(grown.decode(tokens, grown.encode(image)), small.decode(tokens, small.encode(image)))
    with pytest.raises(ValueError, match="do not fit"):
        load_warm_weights(small, grown.state_dict())


def test_split_columns_start_as_copies_of_the_trained_columns():
    torch.manual_seed(7)
    trained = Recognizer(TINY).eval()
    act(trained)
    split = Recognizer(dataclasses.replace(TINY, column_width=2, max_src=320)).eval()
    load_warm_weights(split, trained.state_dict(), column_width=4)
    image = torch.rand(2, 3, 32, 96)
    widths = torch.tensor([96, 64])
    torch.testing.assert_close(split.encode_columns(image, feature_lengths(widths, 2)),
                               trained.encode_columns(image, feature_lengths(widths)).repeat_interleave(2, dim=1))
    with pytest.raises(ValueError, match="cannot be grown"):
        load_warm_weights(trained, split.state_dict(), column_width=2)


def test_averaged_checkpoint_holds_the_mean_weights(tmp_path):
    from training.vi.average import average_checkpoints
    torch.manual_seed(6)
    paths, models = [], []
    for i in range(3):
        model = Recognizer(TINY)
        act(model)
        paths.append(tmp_path / f"{i}.pt")
        # An English reader rebuilt from its ONNX file says its norms are folded.
        torch.save({"model": model.state_dict(), "step": i, "config": TINY.to_dict(), "vocab": vocab.CHARS,
                    "norms_folded": True, "optimizer": {"state": {}}}, paths[-1])
        models.append(model.state_dict())
    averaged = average_checkpoints(paths)
    assert (averaged["step"], averaged["norms_folded"], averaged["optimizer"]) == (2, True, None)
    for k, v in averaged["model"].items():
        if v.is_floating_point():
            torch.testing.assert_close(v, sum(m[k] for m in models) / 3)
        else:
            assert torch.equal(v, models[-1][k])
    Recognizer(ModelConfig.from_dict(averaged["config"])).load_state_dict(averaged["model"])

    other = dataclasses.replace(TINY, res_blocks=(0, 0, 0, 0))
    torch.save({"model": Recognizer(other).state_dict(), "step": 3, "config": other.to_dict(),
                "vocab": vocab.CHARS}, tmp_path / "other.pt")
    with pytest.raises(ValueError, match="another config"):
        average_checkpoints([tmp_path / "other.pt", paths[0]])
    torch.save(dict(torch.load(paths[0], weights_only=False), norms_folded=False), tmp_path / "unfolded.pt")
    with pytest.raises(ValueError, match="another norms_folded"):
        average_checkpoints([tmp_path / "unfolded.pt", paths[1]])
