"""ONNX export of a trained recogniser, with a check against PyTorch.

    python3 -m training.vi.export OUT_DIR [--checkpoint PATH]

writes OUT_DIR/model_encoder.onnx, OUT_DIR/model_decoder.onnx,
OUT_DIR/model_decoder_step.onnx and OUT_DIR/vocab.json, then runs the files
with ONNX Runtime on rendered validation lines and compares them with the
PyTorch model: the largest absolute difference of the scores at every
decoding step, and whether the greedy tokens agree, read with either decoder.

    python3 -m training.vi.export OUT_DIR --step-only [--checkpoint PATH]

adds the step decoder to a pair that OUT_DIR already holds, exported from the
same checkpoint (the check above then tells whether it was).
"""
from __future__ import annotations

import argparse
import hashlib
import json
import sys
import warnings
from pathlib import Path
from typing import List, Optional

import numpy as np
import torch

from tarq import names

from . import vocab
from .model import DecoderExport, DecoderStepExport, EncoderExport, Recognizer, greedy_decode, set_batch_one

OPSET = 17


def export(model: Recognizer, out_dir: Path) -> None:
    out_dir = Path(out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    model = model.eval()
    image = torch.rand(1, 3, 32, 200)
    with torch.no_grad():
        memory = model.encode(image)
    # Two rows, so that the traced decoder keeps the batch dimension free.
    tokens = torch.tensor([[vocab.SOS, vocab.SOS], [10, 12], [11, 13]], dtype=torch.int64)
    with warnings.catch_warnings():
        # The TorchScript exporter announces its deprecation and traces
        # shape arithmetic with warnings; neither concerns these graphs.
        warnings.simplefilter("ignore")
        _export_pair(model, image, memory, tokens, out_dir)
    vocab.write_vocab(out_dir / names.VOCABULARY)
    export_step(model, out_dir)


def weights_id(model: Recognizer) -> str:
    """SHA-256 of the model's parameters and buffers, by name in sorted order."""
    digest = hashlib.sha256()
    for name, tensor in sorted(model.state_dict().items()):
        digest.update(name.encode())
        digest.update(tensor.detach().to(torch.float32).contiguous().numpy().tobytes())
    return digest.hexdigest()


def export_step(model: Recognizer, out_dir: Path) -> None:
    """Writes OUT_DIR/model_decoder_step.onnx and records the model's
    ``weights_id`` in its metadata and in that of OUT_DIR/model_decoder.onnx
    (which must be this model's), so that the engine pairs only files of
    one model."""
    import onnx
    model = model.eval()
    cfg = model.cfg
    with torch.no_grad():
        memory = model.encode(torch.rand(2, 3, 32, 200))
    tokens = torch.tensor([[10, 12]], dtype=torch.int64)
    past = torch.rand(2, 2 * cfg.dec_layers, cfg.dec_heads, 3, cfg.dec_d // cfg.dec_heads)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.onnx.export(DecoderStepExport(model).eval(), (tokens, memory, past), str(out_dir / names.DECODER_STEP),
                          input_names=["tgt_inp", "memory", "past"], output_names=["output", "present"],
                          dynamic_axes={"tgt_inp": {1: "batch"}, "memory": {0: "batch", 3: "seq"},
                                        "past": {0: "batch", 3: "past_steps"}, "output": {0: "batch"},
                                        "present": {0: "batch", 3: "steps"}},
                          opset_version=OPSET, dynamo=False)
    tag = weights_id(model)
    for name in (names.DECODER, names.DECODER_STEP):
        graph = onnx.load(str(out_dir / name))
        kept = [(e.key, e.value) for e in graph.metadata_props if e.key != names.DECODER_WEIGHTS_KEY]
        del graph.metadata_props[:]
        for key, value in kept + [(names.DECODER_WEIGHTS_KEY, tag)]:
            graph.metadata_props.add(key=key, value=value)
        onnx.save(graph, str(out_dir / name))


def _export_pair(model, image, memory, tokens, out_dir: Path) -> None:
    # The wrappers are put in eval mode too: the exporter restores the mode
    # of the module it was given, recursively, so a wrapper left in training
    # mode would leave the model's batch norms updating their statistics.
    # The engine encodes one crop per run, so the encoder is traced for a
    # batch of one; the decoder reads the crops of one width together.
    set_batch_one(model, True)
    try:
        torch.onnx.export(EncoderExport(model).eval(), (image,), str(out_dir / names.ENCODER),
                          input_names=["image"], output_names=["memory"],
                          dynamic_axes={"image": {3: "width"}, "memory": {3: "seq"}},
                          opset_version=OPSET, dynamo=False)
    finally:
        set_batch_one(model, False)
    memory = torch.cat([memory, memory], 0)
    torch.onnx.export(DecoderExport(model).eval(), (tokens, memory), str(out_dir / names.DECODER),
                      input_names=["tgt_inp", "memory"], output_names=["output"],
                      dynamic_axes={"tgt_inp": {0: "steps", 1: "batch"}, "memory": {0: "batch", 3: "seq"},
                                    "output": {0: "batch", 1: "steps"}},
                      opset_version=OPSET, dynamo=False)


class OnnxPair:
    """The exported pair driven the way the engine drives it."""

    def __init__(self, out_dir: Path, threads: int = 1):
        import onnxruntime as ort
        so = ort.SessionOptions()
        so.intra_op_num_threads = threads
        so.inter_op_num_threads = 1
        self.enc = ort.InferenceSession(str(Path(out_dir) / names.ENCODER), so,
                                        providers=["CPUExecutionProvider"])
        self.dec = ort.InferenceSession(str(Path(out_dir) / names.DECODER), so,
                                        providers=["CPUExecutionProvider"])
        step = Path(out_dir) / names.DECODER_STEP
        self.step_dec = ort.InferenceSession(str(step), so, providers=["CPUExecutionProvider"]) \
            if step.is_file() else None
        self.enc_in = self.enc.get_inputs()[0].name

    def encode(self, planes: np.ndarray) -> np.ndarray:
        return self.enc.run(["memory"], {self.enc_in: planes[None]})[0]

    def step(self, tokens: List[int], memory: np.ndarray) -> np.ndarray:
        """Scores of the next token, read where the engine reads them."""
        out = self.dec.run(["output"], {"tgt_inp": np.array(tokens, np.int64)[:, None], "memory": memory})[0]
        v = out.shape[2]
        return out.reshape(-1)[(len(tokens) - 1) * v:len(tokens) * v]

    def greedy(self, planes: np.ndarray, max_length: int = 128, cached: bool = False):
        """Token ids from <sos> on; ``cached`` reads with the step decoder."""
        memory = self.encode(planes)
        tokens = [vocab.SOS]
        past = self.empty_past(memory) if cached else None
        for _ in range(max_length + 1):
            if vocab.EOS in tokens:
                break
            if cached:
                row, past = self.step_cached(tokens[-1], memory, past)
            else:
                row = self.step(tokens, memory)
            tokens.append(int(np.argmax(row)))
        return tokens

    def empty_past(self, memory: np.ndarray) -> np.ndarray:
        """The step decoder's past before the start token: no positions."""
        _, entries, heads, _, width = self.step_dec.get_inputs()[2].shape
        return np.zeros((memory.shape[0], entries, heads, 0, width), np.float32)

    def step_cached(self, token: int, memory: np.ndarray, past: np.ndarray):
        """The step decoder's scores for the newest token, and its new past."""
        out, present = self.step_dec.run(["output", "present"], {
            "tgt_inp": np.array([[token]], np.int64), "memory": memory, "past": past})
        return out.reshape(-1), present


def verify(model: Recognizer, out_dir: Path, lines, max_steps: Optional[int] = None) -> dict:
    """Runs PyTorch and ONNX Runtime side by side on each line (pre-processed
    planes): teacher-forced along the PyTorch greedy tokens, so every step's
    scores are compared, plus the ONNX pair's own greedy runs: with the full
    decoder, and with the step decoder when the directory holds one
    (``same_tokens`` then counts lines on which all three agree)."""
    pair = OnnxPair(out_dir)
    model = model.eval()
    max_diff, same, rows = 0.0, 0, []
    for planes in lines:
        x = torch.from_numpy(planes)[None]
        pt_tokens, _ = greedy_decode(model, x)
        with torch.no_grad():
            mem_pt = model.encode(x)
            full = model.infer(torch.tensor([pt_tokens[:-1]]), mem_pt)[0].numpy()
        mem = pair.encode(planes)
        max_diff = max(max_diff, float(np.abs(mem - mem_pt.numpy()).max()))
        steps = len(pt_tokens) - 1 if max_steps is None else min(max_steps, len(pt_tokens) - 1)
        past = pair.empty_past(mem) if pair.step_dec is not None else None
        for t in range(1, steps + 1):
            row = pair.step(pt_tokens[:t], mem)
            max_diff = max(max_diff, float(np.abs(row - full[t - 1]).max()))
            if past is not None:
                row, past = pair.step_cached(pt_tokens[t - 1], mem, past)
                max_diff = max(max_diff, float(np.abs(row - full[t - 1]).max()))
        ort_tokens = pair.greedy(planes)
        cached_same = pair.step_dec is None or pair.greedy(planes, cached=True) == ort_tokens
        same += ort_tokens == pt_tokens and cached_same
        rows.append((vocab.decode(pt_tokens), vocab.decode(ort_tokens)))
    return {"lines": len(lines), "max_abs_diff": max_diff, "same_tokens": same, "examples": rows[:5]}


def main(argv=None) -> int:
    from .checkpoint import load_for_inference
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out_dir", type=Path)
    ap.add_argument("--checkpoint", type=Path, default=None,
                    help="checkpoint file (default: the latest in the checkpoint directory)")
    ap.add_argument("--check-lines", type=int, default=8)
    ap.add_argument("--step-only", action="store_true",
                    help="add the step decoder to the pair already in OUT_DIR")
    args = ap.parse_args(argv)
    torch.set_num_threads(2)
    model, info = load_for_inference(args.checkpoint)
    if args.step_only:
        export_step(model, args.out_dir)
    else:
        export(model, args.out_dir)
    from .data import preprocess, validation_set
    lines = [preprocess(c) for c, _ in validation_set(args.check_lines, seed=7)]
    report = verify(model, args.out_dir, lines)
    report["checkpoint"] = info
    print(json.dumps(report, ensure_ascii=False, indent=1))
    ok = report["same_tokens"] == report["lines"] and report["max_abs_diff"] < 1e-3
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
