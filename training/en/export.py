"""ONNX export of the English reader to the engine's CTC contract, with a
check against PyTorch.

    python3 -m training.en.export OUT.onnx [--checkpoint ~/runs/en/best.pt]

The file takes "x" [N, 3, 48, W] float32 (N and W dynamic) and gives
"output" [N, T, 97] raw scores (T = W // 4, or 2 x (W // 4) for a 2-pixel reader), blank 0. The check runs ONNX Runtime
and PyTorch on batches of held-out crops as the engine builds them and on
random inputs of several widths; the process fails if a shape, a name or a
greedy reading differs, or if a score differs by 1e-3 or more.
"""
from __future__ import annotations

import argparse
import json
import sys
import warnings
from pathlib import Path
from typing import List

import numpy as np
import torch

from . import charset
from .model import Reader

OPSET = 17
INPUT_NAME, OUTPUT_NAME = "x", "output"


def export(model: Reader, out: Path) -> None:
    model = model.eval()
    x = torch.zeros(2, 3, 48, 320)
    Path(out).parent.mkdir(parents=True, exist_ok=True)
    with warnings.catch_warnings():
        # The TorchScript exporter announces its deprecation and traces shape
        # arithmetic with warnings; neither concerns this graph.
        warnings.simplefilter("ignore")
        torch.onnx.export(model, (x,), str(out), input_names=[INPUT_NAME], output_names=[OUTPUT_NAME],
                          dynamic_axes={INPUT_NAME: {0: "batch", 3: "width"}, OUTPUT_NAME: {0: "batch", 1: "steps"}},
                          opset_version=OPSET, dynamo=False)


def check_contract(path: Path) -> None:
    """Raises ValueError unless the file has one input "x" [N, 3, 48, W]
    float32 with N and W dynamic and one output "output" [N, T, 97]."""
    import onnx
    g = onnx.load(str(path)).graph
    if [i.name for i in g.input] != [INPUT_NAME] or [o.name for o in g.output] != [OUTPUT_NAME]:
        raise ValueError(f"expected input {INPUT_NAME!r} and output {OUTPUT_NAME!r}, found "
                         f"{[i.name for i in g.input]} and {[o.name for o in g.output]}")
    t = g.input[0].type.tensor_type
    dims = [d.dim_value if d.HasField("dim_value") else None for d in t.shape.dim]
    if t.elem_type != onnx.TensorProto.FLOAT or dims[1:3] != [3, 48] or dims[0] is not None or dims[3] is not None:
        raise ValueError(f"expected float32 input [N, 3, 48, W] with N and W dynamic, found type {t.elem_type} {dims}")
    out = [d.dim_value if d.HasField("dim_value") else None for d in g.output[0].type.tensor_type.shape.dim]
    if len(out) != 3 or out[2] != charset.NUM_CLASSES:
        raise ValueError(f"expected output [N, T, {charset.NUM_CLASSES}], found {out}")


def verify(model: Reader, path: Path, batches: List[np.ndarray]) -> dict:
    import onnxruntime as ort
    s = ort.InferenceSession(str(path), providers=["CPUExecutionProvider"])
    max_diff, same, lines = 0.0, 0, 0
    for x in batches:
        got = s.run([OUTPUT_NAME], {INPUT_NAME: x})[0]
        with torch.no_grad():
            want = model.eval()(torch.from_numpy(x)).numpy()
        if got.shape != want.shape or got.shape[1] != model.cfg.columns(x.shape[3]):
            raise ValueError(f"ONNX output {got.shape}, PyTorch {want.shape}, for input {x.shape}")
        max_diff = max(max_diff, float(np.abs(got - want).max()))
        for a, b in zip(got.argmax(-1), want.argmax(-1)):
            same += charset.greedy(a.tolist()) == charset.greedy(b.tolist())
            lines += 1
    return {"batches": len(batches), "lines": lines, "same_readings": same, "max_abs_diff": max_diff}


def check_batches() -> List[np.ndarray]:
    """Engine batches of held-out degraded crops, and random inputs of an
    engine batch's smallest width, an odd width and a long line."""
    from .data import held_out
    from .evaluate import engine_batches
    crops = [c for c, _ in held_out("degraded", 24)]
    rng = np.random.default_rng(0)
    return [x for _, x in engine_batches(crops)] + \
        [rng.uniform(-1, 1, (n, 3, 48, w)).astype(np.float32) for n, w in ((1, 320), (3, 331), (1, 1999))]


def agrees(report: dict) -> bool:
    """Whether a `verify` report has every greedy reading the same and every score within 1e-3."""
    return report["same_readings"] == report["lines"] and report["max_abs_diff"] < 1e-3


def main(argv=None) -> int:
    from .train import load_reader
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out", type=Path)
    ap.add_argument("--checkpoint", type=Path, default=Path("~/runs/en/best.pt").expanduser())
    args = ap.parse_args(argv)
    torch.set_num_threads(4)
    model, info = load_reader(args.checkpoint)
    export(model, args.out)
    check_contract(args.out)
    report = {"checkpoint": info, **verify(model, args.out, check_batches())}
    print(json.dumps(report, indent=1))
    return 0 if agrees(report) else 1


if __name__ == "__main__":
    sys.exit(main())
