"""Writes the tiny ONNX models and vocabulary files that the C++ recognition
tests load, into the directory named on the command line.

Every model computes its output from its input in a way a test can predict:
the classifiers score a crop from its top-left green value (and the batch
size), the CTC models spell the batch size, the crop's green value and the
batch width, the encoder reduces the image to its plane means and width, and
the decoders either echo that memory as tokens or follow a script chosen by
the length of the token prefix.

Usage: make_fixture_models.py OUTPUT_DIR
"""

from __future__ import annotations

import json
import sys
from pathlib import Path

import numpy as np
from onnx import TensorProto, helper

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from models import const, save_model, tensor_info  # noqa: E402

BIG = np.iinfo(np.int64).max
CTC_CLASSES = 97
ECHO_VOCAB = 1204  # ids 0..1203: 4 special tokens and 1200 "[id]" entries
SCRIPT_VOCAB = 16

# Logit of the "180" class whose softmax against a 0 logit gives exactly
# 0.98f: the middle of the 24 floats that do (3.8918180 ... 3.8918235), so
# one ulp of difference between exp implementations cannot move it off.
LOGIT_AT_THRESHOLD = 3.8918209


def i64(values) -> np.ndarray:
    return np.asarray(values, dtype=np.int64)


def node(op, inputs, outputs, **attrs):
    return helper.make_node(op, list(inputs), list(outputs), **attrs)


def green_top_left(x: str, prefix: str = ""):
    """Nodes giving `G` [N, 1]: channel 1, row 0, column 0 of every image plus
    1, that is the pixel's green as 2 g / 255 in [0, 2]."""
    p = prefix
    nodes = [
        node("Slice", [x, p + "s_starts", p + "s_ends"], [p + "g4"]),
        node("Reshape", [p + "g4", p + "col_shape"], [p + "g_centred"]),
        node("Add", [p + "g_centred", p + "g_one"], [p + "G"]),
    ]
    inits = [const(p + "s_starts", i64([0, 1, 0, 0])), const(p + "s_ends", i64([BIG, 2, 1, 1])),
             const(p + "col_shape", i64([-1, 1])), const(p + "g_one", 1.0)]
    return nodes, inits


def dim_as_float(x: str, axis: int, out: str):
    """Nodes giving `out`, dimension `axis` of `x` as a float scalar."""
    return [
        node("Shape", [x], [out + "_shape"]),
        node("Gather", [out + "_shape", out + "_axis"], [out + "_i"], axis=0),
        node("Cast", [out + "_i"], [out], to=TensorProto.FLOAT),
    ], [const(out + "_axis", i64(axis))]


# --- classifiers: input [N, 3, 48, 192] under an unusual name ---------------------

CLS_INPUT = "crop_pixels_in"


def classifier(path: Path, kind: str):
    nodes, inits = green_top_left(CLS_INPUT)
    if kind == "green":
        # logit of "180" = 8 (G - 1), split over both scores so both are read
        nodes += [node("Sub", ["G", "one"], ["gm1"]), node("Mul", ["gm1", "four"], ["s1"]),
                  node("Neg", ["s1"], ["s0"])]
        inits += [const("one", 1.0), const("four", 4.0)]
    elif kind == "batch":
        # logit = batch size + G / 4: the score tells both the batch and the crop
        more, more_inits = dim_as_float(CLS_INPUT, 0, "n")
        nodes += more + [node("Mul", ["G", "quarter"], ["gq"]), node("Add", ["gq", "n"], ["s1"]),
                         node("Mul", ["G", "zero"], ["s0"])]
        inits += more_inits + [const("quarter", 0.25), const("zero", 0.0)]
    elif kind == "threshold":
        # black green channel: softmax exactly 0.98f; any green: just above it
        nodes += [node("Mul", ["G", "k"], ["gk"]), node("Add", ["gk", "at"], ["s1"]),
                  node("Mul", ["G", "zero"], ["s0"])]
        inits += [const("k", 1e-4), const("at", LOGIT_AT_THRESHOLD), const("zero", 0.0)]
    if kind == "short":
        nodes += [node("Identity", ["G"], ["output"])]
        out = tensor_info("output", ["N", 1])
    else:
        nodes += [node("Concat", ["s0", "s1"], ["output"], axis=1)]
        out = tensor_info("output", ["N", 2])
    save_model(path, nodes, [tensor_info(CLS_INPUT, ["N", 3, 48, 192])], [out], inits)


# --- CTC recognisers: input [N, 3, 48, W], output [N, 5, K] ---------------------


CTC_INPUT = "line_pixels_in"


def ctc(path: Path, width, classes: int = CTC_CLASSES, flat: bool = False):
    """Step winners: digit of the batch size, blank, capital letter number
    round(20 G), blank, digit (W - 320) / 32. The winner's score is 3 + G and
    every other score 0, so each crop's probabilities differ too."""
    nodes, inits = green_top_left(CTC_INPUT)
    more_n, inits_n = dim_as_float(CTC_INPUT, 0, "n")
    more_w, inits_w = dim_as_float(CTC_INPUT, 3, "w")
    nodes += more_n + more_w
    inits += inits_n + inits_w
    nodes += [
        node("Mul", ["G", "zero"], ["z"]),
        node("Add", ["n", "one"], ["n1"]),
        node("Add", ["z", "n1"], ["k0"]),
        node("Mul", ["G", "twenty"], ["g20"]),
        node("Round", ["g20"], ["g20r"]),
        node("Add", ["g20r", "eighteen"], ["k2"]),
        node("Sub", ["w", "w320"], ["wd"]),
        node("Div", ["wd", "thirtytwo"], ["wq"]),
        node("Floor", ["wq"], ["wf"]),
        node("Add", ["wf", "one"], ["wf1"]),
        node("Add", ["z", "wf1"], ["k4"]),
        node("Concat", ["k0", "z", "k2", "z", "k4"], ["k"], axis=1),
        node("Unsqueeze", ["k", "axis2"], ["k3"]),
        node("Equal", ["k3", "classes"], ["hit"]),
        node("Cast", ["hit"], ["onehot"], to=TensorProto.FLOAT),
        node("Add", ["G", "three"], ["amp2"]),
        node("Unsqueeze", ["amp2", "axis2"], ["amp"]),
        node("Mul", ["onehot", "amp"], ["scores" if flat else "output"]),
    ]
    inits += [const("zero", 0.0), const("one", 1.0), const("twenty", 20.0), const("eighteen", 18.0),
              const("three", 3.0), const("w320", 320.0), const("thirtytwo", 32.0), const("axis2", i64([2])),
              const("classes", np.arange(classes, dtype=np.float32).reshape(1, 1, classes))]
    if flat:
        nodes += [node("Reshape", ["scores", "flat_shape"], ["output"])]
        inits += [const("flat_shape", i64([0, -1]))]
        out = tensor_info("output", ["N", 5 * classes])
    else:
        out = tensor_info("output", ["N", 5, classes])
    save_model(path, nodes, [tensor_info(CTC_INPUT, ["N", 3, 48, width])], [out], inits)


# --- sequence-to-sequence encoder and decoders ----------------------------------


def encoder(path: Path):
    """memory [1, 4] = mean of planes 0, 1, 2 and the input width."""
    x = "image_in"
    more_w, inits_w = dim_as_float(x, 3, "w")
    nodes = [node("ReduceMean", [x], ["means"], axes=[2, 3], keepdims=0)] + more_w + [
        node("Reshape", ["w", "one_one"], ["w11"]),
        node("Concat", ["means", "w11"], ["memory"], axis=1),
    ]
    save_model(path, nodes, [tensor_info(x, [1, 3, 32, "W"])], [tensor_info("memory", [1, 4])],
               [const("one_one", i64([1, 1]))] + inits_w)


def prefix_rows(tgt: str, last_row: int):
    """Nodes giving `rows` [T]: 0, 1, ..., T - 1, capped at `last_row`."""
    return [
        node("Shape", [tgt], ["tgt_shape"]),
        node("Gather", ["tgt_shape", "zero_i"], ["t"], axis=0),
        node("Range", ["zero_i", "t", "one_i"], ["steps"]),
        node("Min", ["steps", "last_row"], ["rows"]),
    ], [const("zero_i", i64(0)), const("one_i", i64(1)), const("last_row", i64(last_row))]


def decoder_io(tgt: str, mem: str, out_shape):
    return ([tensor_info(tgt, ["T", 1], TensorProto.INT64), tensor_info(mem, [1, 4])],
            [tensor_info("output", out_shape)])


def echo_decoder(path: Path):
    """Tokens 100 + round(100 m0), 300 + round(100 m1), 500 + round(100 m2),
    600 + W, then the end token, with logit 10 for the winner."""
    nodes, inits = prefix_rows("tgt_inp", 4)
    nodes += [
        node("Reshape", ["memory", "flat4"], ["m"]),
        node("Mul", ["m", "scales"], ["ms"]),
        node("Round", ["ms"], ["mr"]),
        node("Add", ["mr", "offsets"], ["ids4"]),
        node("Concat", ["ids4", "end"], ["ids"], axis=0),
        node("Gather", ["ids", "rows"], ["target"], axis=0),
        node("Unsqueeze", ["target", "axis1"], ["target2"]),
        node("Equal", ["target2", "vocab"], ["hit"]),
        node("Cast", ["hit"], ["onehot"], to=TensorProto.FLOAT),
        node("Mul", ["onehot", "ten"], ["logits"]),
        node("Unsqueeze", ["logits", "axis0"], ["output"]),
    ]
    inits += [const("flat4", i64([4])), const("scales", [100.0, 100.0, 100.0, 1.0]),
              const("offsets", [100.0, 300.0, 500.0, 600.0]), const("end", [2.0]), const("axis0", i64([0])),
              const("axis1", i64([1])), const("ten", 10.0),
              const("vocab", np.arange(ECHO_VOCAB, dtype=np.float32).reshape(1, ECHO_VOCAB))]
    ins, outs = decoder_io("tgt_inp", "memory", [1, "T", ECHO_VOCAB])
    save_model(path, nodes, ins, outs, inits)


def winner(token: int, p: float, ties=()) -> np.ndarray:
    """A logit row whose softmax gives `token` (and every id in `ties`) the
    probability p, all other ids sharing the rest."""
    winners = 1 + len(ties)
    row = np.zeros(SCRIPT_VOCAB, dtype=np.float32)
    row[[token, *ties]] = np.log(p * (SCRIPT_VOCAB - winners) / (1.0 - winners * p))
    return row


def scripted_decoder(path: Path, script, layout: str = "1TV", tgt: str = "tgt_inp", mem: str = "memory",
                     memory_first: bool = False):
    """Row T - 1 of the output is script[T - 1] (the last one repeats).
    layout: "1TV" [1, T, V], "T1V" [T, 1, V], "TV" [T, V], "1T0" [1, T, 0],
    "11V" [1, 1, V] (only the newest row, whatever T)."""
    table = np.stack(script).astype(np.float32)
    nodes, inits = prefix_rows(tgt, len(script) - 1)
    # The memory joins in with weight 0, so the graph really consumes it.
    nodes += [node("ReduceSum", [mem], ["msum"], keepdims=0), node("Mul", ["msum", "zero_f"], ["mzero"])]
    inits += [const("table", table), const("zero_f", 0.0)]
    if layout == "11V":
        nodes += [node("ReduceMax", ["rows"], ["newest"], keepdims=1),
                  node("Gather", ["table", "newest"], ["picked"], axis=0)]
    else:
        nodes += [node("Gather", ["table", "rows"], ["picked"], axis=0)]
    nodes += [node("Add", ["picked", "mzero"], ["logits"])]
    if layout == "1TV":
        nodes += [node("Unsqueeze", ["logits", "axis0"], ["output"])]
        inits += [const("axis0", i64([0]))]
        shape = [1, "T", SCRIPT_VOCAB]
    elif layout == "T1V":
        nodes += [node("Unsqueeze", ["logits", "axis1"], ["output"])]
        inits += [const("axis1", i64([1]))]
        shape = ["T", 1, SCRIPT_VOCAB]
    elif layout == "TV":
        nodes += [node("Identity", ["logits"], ["output"])]
        shape = ["T", SCRIPT_VOCAB]
    elif layout == "1T0":
        nodes += [node("Slice", ["logits", "s0", "s0", "axis1"], ["empty"]),
                  node("Unsqueeze", ["empty", "axis0"], ["output"])]
        inits += [const("s0", i64([0])), const("axis0", i64([0])), const("axis1", i64([1]))]
        shape = [1, "T", 0]
    elif layout == "11V":
        nodes += [node("Unsqueeze", ["logits", "axis0"], ["output"])]
        inits += [const("axis0", i64([0]))]
        shape = [1, 1, SCRIPT_VOCAB]
    else:
        raise ValueError(layout)
    ins, outs = decoder_io(tgt, mem, shape)
    if memory_first:
        ins.reverse()
    save_model(path, nodes, ins, outs, inits)


STEP_PAST = [2, 1, 4]  # the scripted step decoder's past: [B, 2, 1, P, 4]


def scripted_step_decoder(path: Path, script, present: str = "grow", past_rank: int = 5):
    """A step decoder whose output [B, 1, V] is script[P] for every row, P
    being the positions in past (the last entry repeats). present: "grow"
    appends a position of ones to past, "same" hands past back unchanged.
    past_rank 4 declares a past of the wrong rank."""
    table = np.stack(script).astype(np.float32)
    nodes = [
        node("Shape", ["past"], ["past_shape"]),
        node("Gather", ["past_shape", "three"], ["p"], axis=0),
        node("Min", ["p", "last_row"], ["row"]),
        node("Gather", ["table", "row"], ["picked"], axis=0),  # [V]
        node("Gather", ["past_shape", "zero"], ["b"], axis=0),
        node("Concat", ["b", "one_v"], ["out_shape"], axis=0),
        node("ReduceSum", ["memory"], ["msum"], keepdims=0),
        node("Mul", ["msum", "zero_f"], ["mzero"]),
        node("Add", ["picked", "mzero"], ["logits"]),
        node("Expand", ["logits", "out_shape"], ["output"]),
        # The token joins in with weight 0 too.
        node("Cast", ["tgt_inp"], ["tgt_f"], to=TensorProto.FLOAT),
        node("ReduceSum", ["tgt_f"], ["tsum"], keepdims=0),
        node("Mul", ["tsum", "zero_f"], ["tzero"]),
    ]
    inits = [const("table", table), const("three", i64([3])), const("zero", i64([0])),
             const("last_row", i64([len(script) - 1])), const("one_v", i64([1, SCRIPT_VOCAB])),
             const("zero_f", 0.0)]
    if present == "grow":
        nodes += [node("Concat", ["b", "new_dims"], ["new_shape"], axis=0),
                  node("Expand", ["one_f", "new_shape"], ["new"]),
                  node("Add", ["new", "tzero"], ["new_t"]),
                  node("Concat", ["past", "new_t"], ["present"], axis=3)]
        inits += [const("new_dims", i64([STEP_PAST[0], STEP_PAST[1], 1, STEP_PAST[2]])), const("one_f", 1.0)]
    else:
        nodes += [node("Add", ["past", "tzero"], ["present"])]
    past_shape = ["B", STEP_PAST[0], STEP_PAST[1], "P", STEP_PAST[2]][:past_rank]
    ins = [tensor_info("tgt_inp", [1, "B"], TensorProto.INT64), tensor_info("memory", ["B", 4]),
           tensor_info("past", past_shape)]
    outs = [tensor_info("output", ["B", 1, SCRIPT_VOCAB]), tensor_info("present", past_shape[:3] + [None] + past_shape[4:])]
    save_model(path, nodes, ins, outs, inits)


def tag_weights(path: Path, value: str):
    """Records `value` as the model's trained weights (metadata "tarq.decoder_weights")."""
    import onnx
    model = onnx.load(str(path))
    model.metadata_props.add(key="tarq.decoder_weights", value=value)
    onnx.save(model, str(path))


def write_vocab(path: Path):
    chars = [f"[{i + 4}]" for i in range(ECHO_VOCAB - 4)]
    path.write_text(json.dumps({"chars": chars, "total_vocab_size": ECHO_VOCAB}), encoding="utf-8")


def main(out_dir: Path):
    out_dir.mkdir(parents=True, exist_ok=True)
    for kind in ("green", "batch", "threshold", "short"):
        classifier(out_dir / f"classifier_{kind}.onnx", kind)

    ctc(out_dir / "ctc_dynamic.onnx", "W")
    ctc(out_dir / "ctc_fixed.onnx", 320)
    ctc(out_dir / "ctc_96_classes.onnx", "W", classes=96)
    ctc(out_dir / "ctc_flat.onnx", "W", flat=True)

    encoder(out_dir / "encoder.onnx")
    echo_decoder(out_dir / "decoder_echo.onnx")
    write_vocab(out_dir / "vocab.json")

    script = [winner(10, 0.9), winner(11, 0.7), winner(2, 0.99)]
    scripted_decoder(out_dir / "decoder_script_1TV.onnx", script, "1TV")
    scripted_decoder(out_dir / "decoder_script_T1V.onnx", script, "T1V")
    scripted_decoder(out_dir / "decoder_memory_first.onnx", script, memory_first=True)
    scripted_decoder(out_dir / "decoder_end_first.onnx", [winner(2, 0.95)])
    scripted_decoder(out_dir / "decoder_never_ends.onnx", [winner(10, 0.9)])
    # A tie between 10 and 13, then ids 0, 1 and 3 inside the line.
    scripted_decoder(out_dir / "decoder_specials.onnx",
                     [winner(10, 0.45, ties=(13,)), winner(0, 0.5), winner(1, 0.6), winner(3, 0.4),
                      winner(11, 0.7), winner(2, 0.99)])
    scripted_decoder(out_dir / "decoder_2d.onnx", script, "TV")
    scripted_decoder(out_dir / "decoder_no_vocab.onnx", script, "1T0")
    scripted_decoder(out_dir / "decoder_newest_row.onnx", script, "11V")
    scripted_decoder(out_dir / "decoder_renamed.onnx", script, tgt="tokens_in", mem="encoder_state")
    (out_dir / "stamp").write_text("ok\n", encoding="utf-8")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(Path(sys.argv[1]))
