"""Averages the weights of several checkpoints of one run.

    python3 -m training.vi.average OUT.pt CHECKPOINT [CHECKPOINT ...]

Vietnamese and English (`training.en`) checkpoints alike.

Snapshots taken along the low-learning-rate tail of a decay sit close
together around one minimum, so their mean is a model too, and one less
tied to the last few batches than any single snapshot. The result is an
inference checkpoint (no optimiser state) that `export`, `evaluate` and
`--init` accept like any other. Float tensors, batch-norm running statistics
included, are averaged in float64; counters such as ``num_batches_tracked``
are taken from the last checkpoint.
"""

import argparse
import json
import sys
from pathlib import Path
from typing import Sequence

import torch

from training.vi.checkpoint import save_atomically


def average_checkpoints(paths: Sequence[Path]) -> dict:
    """Mean of the "model" weights of `paths`; the other fields (config,
    alphabet, step, and the English reader's `norms_folded`) come from the
    last one, with no optimiser state or validation. Raises ValueError when
    the checkpoints do not share one config, alphabet, folding and set of
    weights."""
    if not paths:
        raise ValueError("expected at least one checkpoint, got none")
    checkpoints = [torch.load(p, map_location="cpu", weights_only=False) for p in paths]
    last = checkpoints[-1]
    sums = {k: v.double() for k, v in last["model"].items() if v.is_floating_point()}
    for path, ck in zip(paths[:-1], checkpoints[:-1]):
        for field in ("config", "vocab", "norms_folded"):
            if ck.get(field) != last.get(field):
                raise ValueError(f"{path} has another {field} than {paths[-1]}")
        if ck["model"].keys() != last["model"].keys():
            raise ValueError(f"{path} holds other weights than {paths[-1]}")
        for k in sums:
            sums[k] += ck["model"][k].double()
    model = {k: (sums[k] / len(paths)).to(v.dtype) if k in sums else v
             for k, v in last["model"].items()}
    kept = {k: v for k, v in last.items() if k not in ("model", "optimizer", "val", "best_cer", "rng")}
    return dict(kept, model=model, optimizer=None, val=None,
                averaged=[{"path": str(p), "step": ck["step"]} for p, ck in zip(paths, checkpoints)])


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out", type=Path)
    ap.add_argument("checkpoints", type=Path, nargs="+")
    args = ap.parse_args(argv)
    averaged = average_checkpoints(args.checkpoints)
    save_atomically(averaged, args.out)
    print(json.dumps({"out": str(args.out), "averaged": averaged["averaged"]}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
