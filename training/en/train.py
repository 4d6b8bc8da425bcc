"""Fine-tunes the English CTC reader on synthetic English lines, on the CPU.

    nice -n 19 python3 -m training.en.train                # new run from training/vi/warm_start.pt
    nice -n 19 python3 -m training.en.train --resume       # go on from DIR/last.pt
    python3 -m training.en.train --dir ~/runs/en2 --column-width 2 --from-en ~/runs/en/best.pt
                                                           # a 2-pixel reader from a trained 4-pixel one
    python3 -m training.en.train --dir ~/runs/en15 --from-en ~/runs/en-shipped.pt
                                                           # on from the shipped model (see from_onnx.py)
    python3 -m training.en.train --dir ~/runs/en22 --from-en ~/runs/en20/last.pt --enc-layers 4
                                                           # a deeper encoder grown from a trained reader

Checkpoints and the log live in ~/runs/en/ (--dir): ``last.pt`` (model,
optimiser, step, random states, config; rewritten every --save-every steps),
``best.pt`` (the weights with the lowest mean validation CER of the clean
and degraded held-out lines), ``train.log``. The learning-rate schedule is a
function of the step, so pass the same --steps when resuming. Threads:
--threads for the model plus one per data worker (--workers); the default
4 + 2 keeps within six cores.
"""
from __future__ import annotations

import argparse
import os
import random
import sys
import time
from pathlib import Path
from typing import Optional

import numpy as np
import torch
import torch.nn.functional as F

from . import charset
from .data import (COMMON_SHARE, DEGRADED_SHARE, INK_BAND_SHARE, SHAPED_SHARE, SMALL_SHARE, TURNED_SHARE,
                   TrainingBatches, ink_band)
from .evaluate import read_crops, scores_of
from ..vi.checkpoint import save_atomically
from ..vi.model import Backbone
from ..vi.train import lr_at
from .model import Reader, ReaderConfig, count_parameters, deeper_encoder, from_vi_weights, split_columns

DEFAULT_DIR = Path(os.path.expanduser("~/runs/en"))
WARM_START = Path(__file__).resolve().parents[1] / "vi" / "warm_start.pt"


def ctc_loss(scores: torch.Tensor, targets: torch.Tensor, lengths: torch.Tensor) -> torch.Tensor:
    """CTC over every column, padding included (the engine masks none)."""
    log_probs = F.log_softmax(scores.float(), -1).transpose(0, 1)  # [T, N, C]
    cols = torch.full((scores.shape[0],), scores.shape[1], dtype=torch.int64)
    return F.ctc_loss(log_probs, targets, cols, lengths, blank=charset.BLANK, zero_infinity=True)


def load_reader(path: Path) -> tuple[Reader, dict]:
    """Model in eval mode from a checkpoint written by this script."""
    ck = torch.load(path, map_location="cpu", weights_only=False)
    model = Reader(ReaderConfig.from_dict(ck["config"]))
    model.load_state_dict({k: v.float() for k, v in ck["model"].items()})
    return model.eval(), {"path": str(path), "step": ck["step"], "val": ck.get("val")}


def frozen_modules(model: Reader, stages: int) -> list:
    """The backbone's layers up to the end of stage ``stages`` - 1 (its
    convolutions, residual blocks and pooling), input side first."""
    if not 0 <= stages <= len(Backbone.STAGE_ENDS):
        raise ValueError(f"--freeze-stages is 0 to {len(Backbone.STAGE_ENDS)}; found {stages}")
    if stages == 0:
        return []
    end = Backbone.STAGE_ENDS[stages - 1]
    return list(model.backbone.body[:end + 1]) + list(model.backbone.blocks[:stages])


class Logger:
    def __init__(self, path: Path):
        self.path = path

    def __call__(self, msg: str) -> None:
        line = time.strftime("%Y-%m-%d %H:%M:%S ") + msg
        print(line, flush=True)
        with open(self.path, "a", encoding="utf-8") as f:
            f.write(line + "\n")


def _worker_init(_: int) -> None:
    import cv2
    cv2.setNumThreads(1)
    torch.set_num_threads(1)


def main(argv: Optional[list] = None) -> int:
    ap = argparse.ArgumentParser(description="Fine-tune the English CTC reader.")
    ap.add_argument("--dir", type=Path, default=DEFAULT_DIR)
    ap.add_argument("--resume", action="store_true", help="continue from DIR/last.pt")
    ap.add_argument("--init", type=Path, default=WARM_START, help="Vietnamese weights for a new run")
    ap.add_argument("--from-en", type=Path, default=None,
                    help="a new run from this English checkpoint instead of --init (a 4-pixel one may be split to 2)")
    ap.add_argument("--column-width", type=int, default=None, choices=(2, 4),
                    help="input pixels per output column of a new run (default 4; a resumed run keeps its own)")
    ap.add_argument("--enc-layers", type=int, default=None,
                    help="encoder layers of a new run from --from-en: more than the checkpoint's grows it, "
                         "the new layers starting as the identity")
    ap.add_argument("--ink-band-share", type=float, default=INK_BAND_SHARE,
                    help="training crops cut to their ink rows as the engine cuts them")
    ap.add_argument("--small-share", type=float, default=SMALL_SHARE,
                    help="share of training lines typeset at 9-17 px")
    ap.add_argument("--turned-share", type=float, default=TURNED_SHARE,
                    help="share of training lines upside down, to be read as no text")
    ap.add_argument("--common-share", type=float, default=COMMON_SHARE,
                    help="share of training lines set in the common document faces (data.COMMON_FAMILIES)")
    ap.add_argument("--shaped-share", type=float, default=SHAPED_SHARE,
                    help="share of training lines shaped with kerning and fractional advances (raqm layout)")
    ap.add_argument("--degraded-share", type=float, default=DEGRADED_SHARE,
                    help="share of training lines shrunk, blurred, noisy and compressed hard all at once")
    ap.add_argument("--val-ink-band", action=argparse.BooleanOptionalAction, default=True,
                    help="validate on held-out crops cut to their ink rows, as the engine reads them")
    ap.add_argument("--steps", type=int, default=20_000, help="length of the whole schedule")
    ap.add_argument("--stop-after", type=int, default=0, help="end this process after N steps")
    ap.add_argument("--batch-size", type=int, default=32)
    ap.add_argument("--lr", type=float, default=3e-4)
    ap.add_argument("--warmup", type=int, default=300)
    ap.add_argument("--weight-decay", type=float, default=0.01)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--val-every", type=int, default=500)
    ap.add_argument("--val-lines", type=int, default=200, help="per held-out condition")
    ap.add_argument("--save-every", type=int, default=100)
    ap.add_argument("--log-every", type=int, default=50)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--freeze-stages", type=int, default=2,
                    help="backbone stages (from the input) kept as trained: no backward through them")
    args = ap.parse_args(argv)

    torch.set_num_threads(args.threads)
    args.dir.mkdir(parents=True, exist_ok=True)
    log = Logger(args.dir / "train.log")
    last, best = args.dir / "last.pt", args.dir / "best.pt"
    step, best_cer, norms_folded = 0, float("inf"), False
    if args.resume:
        if not last.exists():
            raise FileNotFoundError(f"--resume: no checkpoint at {last}")
        ck = torch.load(last, map_location="cpu", weights_only=False)
        cfg = ReaderConfig.from_dict(ck["config"])
        model = Reader(cfg)
        model.load_state_dict(ck["model"])
        step, best_cer = ck["step"], ck.get("best_cer", float("inf"))
        norms_folded = ck.get("norms_folded", False)
    elif args.from_en is not None:
        src = torch.load(args.from_en, map_location="cpu", weights_only=False)
        old = ReaderConfig.from_dict(src["config"])
        if args.column_width in (None, old.column_width):
            cfg, model = old, Reader(old)
            model.load_state_dict(src["model"])
        elif old.column_width == 4:
            cfg = ReaderConfig.from_dict({**old.to_dict(), "column_width": 2})
            model = split_columns(src["model"], cfg)
        else:
            raise ValueError(f"--from-en: a reader of column width {old.column_width} cannot be "
                             f"turned into one of {args.column_width}")
        if args.enc_layers not in (None, cfg.enc_layers):
            cfg = ReaderConfig.from_dict({**cfg.to_dict(), "enc_layers": args.enc_layers})
            model = deeper_encoder(model.state_dict(), cfg)
        norms_folded = src.get("norms_folded", False)
        ck = None
    else:
        cfg = ReaderConfig(column_width=args.column_width or 4)
        warm = torch.load(args.init, map_location="cpu", weights_only=False)
        model = from_vi_weights(warm["model"], cfg)
        ck = None
    frozen = frozen_modules(model, args.freeze_stages)
    for m in frozen:
        m.requires_grad_(False)
    opt = torch.optim.AdamW([p for p in model.parameters() if p.requires_grad], lr=args.lr,
                            weight_decay=args.weight_decay)
    if ck is not None and ck.get("optimizer"):
        opt.load_state_dict(ck["optimizer"])
        torch.set_rng_state(ck["rng"]["torch"])
    log(f"start step {step}, {count_parameters(model)} parameters, config {cfg.to_dict()}, "
        f"norms folded {norms_folded}, args {vars(args)}")

    from .data import held_out
    val = {c: read_crops(held_out(c, args.val_lines)) for c in ("clean", "degraded")}
    if args.val_ink_band:
        val = {c: ([ink_band(x) for x in crops], texts) for c, (crops, texts) in val.items()}

    # A reader rebuilt from an export has its batch norms folded into the
    # convolutions (identity statistics): batch statistics would undo that.
    fixed_norms = [m for m in model.modules() if isinstance(m, torch.nn.BatchNorm2d)] if norms_folded else []

    def train_mode() -> None:
        model.train()
        for m in frozen + fixed_norms:  # their batch norms keep the statistics they were trained with
            m.eval()

    def validate() -> dict:
        model.eval()
        out = {c: scores_of(model, crops, texts) for c, (crops, texts) in val.items()}
        train_mode()
        return out

    def save(path: Path, extra: dict) -> None:
        save_atomically({"model": model.state_dict(), "optimizer": opt.state_dict(), "step": step,
                         "config": cfg.to_dict(), "best_cer": best_cer, "norms_folded": norms_folded,
                         "rng": {"torch": torch.get_rng_state()}, **extra}, path)

    # Reseeded from the start step: a resumed run does not replay old batches.
    data = torch.utils.data.DataLoader(TrainingBatches(args.batch_size, seed=args.seed * 1_000_003 + step,
                                                                       ink_band_share=args.ink_band_share,
                                                                       small_share=args.small_share,
                                                                       turned_share=args.turned_share,
                                                                       common_share=args.common_share,
                                                                       shaped_share=args.shaped_share,
                                                                       degraded_share=args.degraded_share),
                                       batch_size=None, num_workers=args.workers, worker_init_fn=_worker_init,
                                       prefetch_factor=4 if args.workers else None,
                                       # Forked workers hang in OpenCV's and torch's thread pools,
                                       # which validation has started by then.
                                       multiprocessing_context="spawn" if args.workers else None)
    train_mode()
    t0, seen, run_loss = time.time(), 0, 0.0
    for images, targets, lengths in data:
        if step >= args.steps or (args.stop_after and seen >= args.stop_after):
            break
        for g in opt.param_groups:
            g["lr"] = lr_at(step, args.lr, args.warmup, args.steps)
        loss = ctc_loss(model(images), targets, lengths)
        opt.zero_grad(set_to_none=True)
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
        opt.step()
        step, seen, run_loss = step + 1, seen + 1, run_loss + float(loss.detach())
        if step % args.log_every == 0:
            log(f"step {step} loss {run_loss / args.log_every:.4f} lr {opt.param_groups[0]['lr']:.2e} "
                f"{seen / (time.time() - t0) * 60:.1f} steps/min")
            run_loss = 0.0
        if step % args.val_every == 0:
            v = validate()
            mean = (v["clean"]["cer"] + v["degraded"]["cer"]) / 2
            log(f"val step {step} " + " ".join(f"{c} cer {r['cer']:.4f} exact {r['line_acc']:.3f}" for c, r in v.items()))
            if mean < best_cer:
                best_cer = mean
                save(best, {"val": v})
        if step % args.save_every == 0:
            save(last, {})
    save(last, {})
    log(f"stopped at step {step}")
    return 0


if __name__ == "__main__":
    random.seed(0)
    np.random.seed(0)
    sys.exit(main())
