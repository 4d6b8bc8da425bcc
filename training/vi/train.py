"""Trains the Vietnamese line recogniser on synthetic lines, on the CPU.

    nice -n 19 python3 -m training.vi.train            # new run
    nice -n 19 python3 -m training.vi.train --resume   # go on from the latest checkpoint

Checkpoints live outside the repository, in ~/.cache/tarq/vi-train/ by
default (--dir): ``last.pt`` is rewritten every --save-every steps (model,
optimiser, scheduler, step, random states, config), ``best.pt`` keeps the
weights with the lowest validation CER seen so far, and ``train.log`` gets
one line per --log-every steps and one per validation.

A machine may not outlive a session, so a run goes on elsewhere from its
weights alone (half precision, with the step), a warm start:

    python3 -m training.vi.train --write-warm-start WARM.pt
    nice -n 19 python3 -m training.vi.train --init WARM.pt

The repository holds one, training/vi/warm_start.pt, committed only together
with the shipped model it belongs to (training/README.md).

A run started with --init goes on at the recorded step with a fresh
optimiser, whose learning rate is ramped up again over --rewarm steps.
"""
from __future__ import annotations

import argparse
import json
import math
import random
import sys
import time
from pathlib import Path

import numpy as np
import torch
import torch.nn.functional as F

from tarq.metrics import cer_and_accuracy

from . import vocab
from .checkpoint import DEFAULT_DIR, latest_checkpoint, load_warm_weights, save_checkpoint, write_warm_start
from .data import SyntheticBatches, collate, preprocess, validation_set
from .model import ModelConfig, Recognizer, count_parameters, feature_lengths, greedy_decode_batch

def lr_at(step: int, base: float, warmup: int, total: int, floor: float = 0.05) -> float:
    """Linear warm-up, then cosine decay to ``floor`` x base at ``total``."""
    if step < warmup:
        return base * (step + 1) / warmup
    t = min(1.0, (step - warmup) / max(1, total - warmup))
    return base * (floor + (1 - floor) * 0.5 * (1 + math.cos(math.pi * t)))


def ctc_loss(scores: torch.Tensor, columns: torch.Tensor, tgt_out: torch.Tensor) -> torch.Tensor:
    """CTC over the encoder columns (``columns`` of them in each line); the
    targets are the label ids (tgt_out without <eos> and padding). Lines too
    long for their columns add nothing."""
    lengths = (tgt_out != vocab.PAD).sum(1) - 1
    log_probs = F.log_softmax(scores.float(), -1).transpose(0, 1)  # [S, B, V]
    return F.ctc_loss(log_probs, tgt_out, columns, lengths,
                      blank=vocab.PAD, zero_infinity=True)


class Logger:
    def __init__(self, path: Path):
        self.path = path

    def __call__(self, msg: str) -> None:
        line = time.strftime("%Y-%m-%d %H:%M:%S ") + msg
        print(line, flush=True)
        with open(self.path, "a", encoding="utf-8") as f:
            f.write(line + "\n")


def validate(model: Recognizer, val_batches) -> dict:
    model.eval()
    refs, hyps = [], []
    with torch.no_grad():
        for images, widths, texts in val_batches:
            for ids in greedy_decode_batch(model, images, widths):
                hyps.append(vocab.decode(ids))
            refs += texts
    model.train()
    return cer_and_accuracy(refs, hyps)


def make_val_batches(n: int, batch: int = 32):
    lines = [(preprocess(c), t) for c, t in validation_set(n)]
    lines.sort(key=lambda x: x[0].shape[2])  # similar widths together: little padding
    out = []
    for i in range(0, len(lines), batch):
        chunk = lines[i:i + batch]
        images, widths, _, _ = collate([(p, vocab.encode(t)) for p, t in chunk])
        out.append((images, widths, [t for _, t in chunk]))
    return out


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description="Train the Vietnamese line recogniser.")
    ap.add_argument("--dir", type=Path, default=DEFAULT_DIR, help="checkpoint and log directory")
    ap.add_argument("--resume", action="store_true", help="continue from DIR/last.pt")
    ap.add_argument("--steps", type=int, default=300_000, help="total optimiser steps of the schedule")
    ap.add_argument("--stop-after", type=int, default=0, help="stop this process after N steps (0: run to --steps)")
    ap.add_argument("--batch-size", type=int, default=32)
    ap.add_argument("--lr", type=float, default=6e-4)
    ap.add_argument("--warmup", type=int, default=2000)
    ap.add_argument("--weight-decay", type=float, default=0.01)
    ap.add_argument("--label-smoothing", type=float, default=0.05)
    ap.add_argument("--ctc-weight", type=float, default=0.5, help="weight of the encoder's CTC loss")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--workers", type=int, default=1, help="data generator processes")
    ap.add_argument("--shaped-share", type=float, default=0.0,
                    help="share of training lines laid out by raqm rather than glyph by glyph (default 0)")
    ap.add_argument("--degraded-share", type=float, default=0.0,
                    help="share of training lines shrunk, blurred, noisy and compressed hard all at once (default 0)")
    ap.add_argument("--log-every", type=int, default=50)
    ap.add_argument("--save-every", type=int, default=250)
    ap.add_argument("--val-every", type=int, default=2000)
    ap.add_argument("--val-lines", type=int, default=400)
    ap.add_argument("--keep-from", type=int, default=0, metavar="STEP",
                    help="from STEP on, also keep the weights of every save as DIR/step-N.pt "
                         "(for training.vi.average; 0: never)")
    ap.add_argument("--config", type=str, default="",
                    help="JSON overrides of ModelConfig fields (new runs and --init only)")
    ap.add_argument("--init", type=Path, default=None, help="start from a warm-start file's weights and step")
    ap.add_argument("--rewarm", type=int, default=300, help="learning-rate ramp after --init, in steps")
    ap.add_argument("--write-warm-start", type=Path, default=None, metavar="OUT",
                    help="write the weights of DIR/last.pt, the run's latest state, to OUT and exit")
    args = ap.parse_args(argv)

    if args.write_warm_start is not None:
        src = args.dir / "last.pt"
        print(json.dumps({"from": str(src), **write_warm_start(src, args.write_warm_start)}))
        return 0

    torch.set_num_threads(args.threads)
    args.dir.mkdir(parents=True, exist_ok=True)
    log = Logger(args.dir / "train.log")

    ck = None
    if args.resume:
        last = latest_checkpoint(args.dir)
        if last is None:
            log(f"no checkpoint in {args.dir}; starting a new run")
        else:
            ck = torch.load(last, map_location="cpu", weights_only=False)
            if ck.get("vocab") != vocab.CHARS:
                raise SystemExit("checkpoint was trained with another alphabet")
    warm = None
    if ck is None and args.init is not None:
        warm = torch.load(args.init, map_location="cpu", weights_only=False)
        if warm.get("vocab") != vocab.CHARS:
            raise SystemExit(f"{args.init} was trained with another alphabet")

    overrides = json.loads(args.config) if args.config else {}
    if ck is not None:
        cfg = ModelConfig.from_dict(ck["config"])
    else:
        if warm is None:
            cfg = ModelConfig(**overrides)
        else:
            cfg = ModelConfig.from_dict({**warm["config"], **overrides})
        torch.manual_seed(args.seed)
        np.random.seed(args.seed)
        random.seed(args.seed)
    model = Recognizer(cfg)
    opt = torch.optim.AdamW(model.parameters(), lr=args.lr, weight_decay=args.weight_decay, betas=(0.9, 0.98))
    step, best = 0, float("inf")
    if ck is not None:
        model.load_state_dict(ck["model"])
        opt.load_state_dict(ck["optimizer"])
        step = ck["step"]
        best = ck.get("best_cer", float("inf"))
        torch.set_rng_state(ck["rng"]["torch"])
        np.random.set_state(ck["rng"]["numpy"])
        random.setstate(ck["rng"]["python"])
        log(f"resumed from {args.dir / 'last.pt'} at step {step} (best val CER {best:.4f})")
    elif warm is not None:
        try:
            load_warm_weights(model, warm["model"], ModelConfig.from_dict(warm["config"]).column_width)
        except ValueError as e:
            raise SystemExit(f"{args.init}: {e}")
        step = warm["step"]
        log(f"started from {args.init} at step {step} (its validation: {warm.get('val')})")
    else:
        log(f"new run: {json.dumps(cfg.to_dict())}, {count_parameters(model)} parameters")
    log(f"args: {json.dumps({k: str(v) for k, v in vars(args).items()})}")
    model.train()

    # The data stream is seeded with the step it starts at, so a resumed run
    # does not replay the batches it has already seen.
    stream = SyntheticBatches("train", args.batch_size, seed=args.seed * 1_000_003 + step,
                              shaped_share=args.shaped_share, degraded_share=args.degraded_share)
    loader = torch.utils.data.DataLoader(stream, batch_size=None, num_workers=args.workers,
                                         prefetch_factor=4 if args.workers else None,
                                         persistent_workers=bool(args.workers))
    t0 = time.time()
    val_batches = make_val_batches(args.val_lines)
    log(f"validation set: {args.val_lines} lines in {time.time() - t0:.0f} s")

    end = args.steps if not args.stop_after else min(args.steps, step + args.stop_after)
    run_loss, run_n, seen, t_last = 0.0, 0, 0, time.time()
    for images, widths, tgt_in, tgt_out in loader:
        if step >= end:
            break
        lr = lr_at(step, args.lr, args.warmup, args.steps)
        if warm is not None:  # fresh optimiser moments: ramp up again
            lr *= min(1.0, (step - warm["step"] + 1) / args.rewarm)
        for g in opt.param_groups:
            g["lr"] = lr
        logits, ctc_scores = model(images, widths, tgt_in)
        loss = F.cross_entropy(logits.reshape(-1, logits.shape[-1]), tgt_out.reshape(-1),
                               ignore_index=vocab.PAD, label_smoothing=args.label_smoothing)
        if args.ctc_weight > 0:
            loss = loss + args.ctc_weight * ctc_loss(ctc_scores, feature_lengths(widths, cfg.column_width), tgt_out)
        opt.zero_grad(set_to_none=True)
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
        opt.step()
        step += 1
        run_loss += loss.item()
        run_n += 1
        seen += images.shape[0]

        if step % args.log_every == 0:
            dt = time.time() - t_last
            log(f"step {step} loss {run_loss / run_n:.4f} lr {opt.param_groups[0]['lr']:.2e} "
                f"{seen / dt:.1f} samples/s width {images.shape[3]}")
            run_loss, run_n, seen, t_last = 0.0, 0, 0, time.time()
        extra = {}
        if step % args.val_every == 0 or step == end:
            t1 = time.time()
            val = validate(model, val_batches)
            extra["val"] = val
            log(f"step {step} validation CER {val['cer']:.4f} line accuracy {val['line_acc']:.4f} "
                f"({val['lines']} lines, {time.time() - t1:.0f} s)")
            if val["cer"] < best:
                best = val["cer"]
                save_checkpoint(args.dir / "best.pt", model, None, step, cfg, args, {"val": val, "best_cer": best})
            t_last = time.time()
        if step % args.save_every == 0 or step == end or extra:
            save_checkpoint(args.dir / "last.pt", model, opt, step, cfg, args, {"best_cer": best, **extra})
            if args.keep_from and step >= args.keep_from:
                save_checkpoint(args.dir / f"step-{step}.pt", model, None, step, cfg, args, extra)
    log(f"stopped at step {step}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
