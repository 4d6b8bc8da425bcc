"""A trainable English reader from an exported recognition.onnx, so that a
run can go on from the shipped model on any machine.

    python3 -m training.en.from_onnx tarq/models/en/recognition.onnx ~/runs/en-shipped.pt
    python3 -m training.en.train --dir ~/runs/en15 --from-en ~/runs/en-shipped.pt ...

The export folds each batch norm into the convolution before it, so the
rebuilt reader gives every batch norm the identity statistics (mean 0,
variance 1 - eps, scale 1) and the folded shift as its bias: in eval mode it
computes what the file computes. Its checkpoint says ``norms_folded``, and
training keeps such a reader's batch norms in eval mode, since batch
statistics would replace the identity ones the folded weights assume.
The rebuilt reader is checked against ONNX Runtime as an export is.
"""
from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path
from typing import Optional

import torch
import torch.nn as nn

from .model import Reader, ReaderConfig


def _module_path(node_name: str) -> str:
    """'/backbone/blocks.1/blocks.1.0/branch/branch.0/branch.0.0/Conv' ->
    'backbone.blocks.1.0.branch.0.0': each scope extends the one before it
    or names a child of it."""
    scopes = node_name.strip("/").split("/")[:-1]
    parts = [scopes[0]]
    for prev, scope in zip(scopes, scopes[1:]):
        if scope.startswith(prev + "."):
            parts[-1] = scope
        else:
            parts.append(scope)
    return ".".join(parts)


def reader_from_onnx(path: Path, cfg: Optional[ReaderConfig] = None) -> Reader:
    """The reader whose eval-mode forward is the graph in ``path`` (an export
    of ``training.en.export``). ``cfg``: its architecture; by default the
    shipped reader's, with the file's column width and positions. Raises
    ValueError when a weight of the reader is not found in the file, one of
    the file's is left over, or a shape differs."""
    import onnx
    from onnx import numpy_helper

    graph = onnx.load(str(path)).graph
    inits = {i.name: torch.from_numpy(numpy_helper.to_array(i).copy()) for i in graph.initializer}
    consumers = {}
    for n in graph.node:
        for i in n.input:
            consumers.setdefault(i, []).append(n)
    convs: dict = {}  # module path -> [weight, bias] as the file holds them
    found: dict = {}  # state-dict name -> tensor
    for n in graph.node:
        weights = [i for i in n.input if i in inits]
        if n.op_type == "Conv" and weights and not weights[0].startswith("stem_"):
            convs[_module_path(n.name)] = [inits[w] for w in weights]
        elif n.op_type == "MatMul" and weights:
            adds = [c for c in consumers.get(n.output[0], []) if c.op_type == "Add"]
            bias = [i for a in adds for i in a.input if i in inits and i.endswith(".bias")]
            if len(bias) != 1:
                raise ValueError(f"{n.name}: expected one Add with a named bias after it, found {bias}")
            found[bias[0][:-len(".bias")] + ".weight"] = inits[weights[0]].T.contiguous()
        elif n.op_type == "Gather" and weights:
            found["src_pos"] = inits[weights[0]][None]
    named = {k: v for k, v in inits.items() if "." in k and not k.startswith("onnx::")}

    if cfg is None:
        cfg = ReaderConfig(column_width=2 if "col_split.bias" in named else 4,
                           max_src=int(found["src_pos"].shape[1]))
    model = Reader(cfg).eval()
    modules = dict(model.named_modules())
    sd = {}
    for name, tensors in convs.items():
        conv = modules.get(name)
        if not isinstance(conv, nn.Conv2d):
            raise ValueError(f"{name}: the file has a convolution the reader does not")
        sd[f"{name}.weight"] = tensors[0]
        if conv.bias is not None:
            sd[f"{name}.bias"] = tensors[1]
            continue
        parent, index = name.rsplit(".", 1)
        bn_name = f"{parent}.{int(index) + 1}"
        bn = modules.get(bn_name)
        if not isinstance(bn, nn.BatchNorm2d):
            raise ValueError(f"{name}: expected a batch norm at {bn_name}")
        c = tensors[0].shape[0]
        sd.update({f"{bn_name}.weight": torch.ones(c), f"{bn_name}.bias": tensors[1],
                   f"{bn_name}.running_mean": torch.zeros(c),
                   f"{bn_name}.running_var": torch.full((c,), 1.0 - bn.eps),
                   f"{bn_name}.num_batches_tracked": torch.tensor(0)})
    sd.update(found)
    sd.update(named)
    own = model.state_dict()
    sd.update({k: own[k] for k in ("stem_w", "stem_b")})
    missing, unexpected = sorted(set(own) - set(sd)), sorted(set(sd) - set(own))
    reshaped = sorted(k for k in set(own) & set(sd) if own[k].shape != sd[k].shape)
    if missing or unexpected or reshaped:
        raise ValueError(f"the file does not fit the reader: missing {missing}, left over {unexpected}, "
                         f"other shapes {reshaped}")
    model.load_state_dict(sd)
    return model


def main(argv=None) -> int:
    from .export import agrees, check_batches, verify
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("onnx", type=Path)
    ap.add_argument("out", type=Path)
    args = ap.parse_args(argv)
    torch.set_num_threads(4)
    model = reader_from_onnx(args.onnx)
    report = verify(model, args.onnx, check_batches())
    print(json.dumps(report, indent=1))
    if not agrees(report):
        return 1
    args.out.parent.mkdir(parents=True, exist_ok=True)
    torch.save({"model": model.state_dict(), "config": model.cfg.to_dict(), "step": 0, "norms_folded": True,
                "source": str(args.onnx)}, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
