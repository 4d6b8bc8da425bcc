"""Speed of an exported pair with ONNX Runtime on one thread, driven the way
the engine drives it: one encoder run, then one decoder run per token over
the whole prefix. Times are CPU time of this process, which on one thread
is the time the runs would take on an idle core even when the machine is
busy with other work.

    python3 -m training.vi.bench MODEL_DIR [--tokens 40] [--width 512]
"""
from __future__ import annotations

import argparse
import time

import numpy as np

from .export import OnnxPair


def bench(model_dir, tokens: int = 40, width: int = 512, repeats: int = 5) -> dict:
    pair = OnnxPair(model_dir, threads=1)
    planes = np.random.default_rng(0).random((3, 32, width), dtype=np.float32)
    ids = [1] + [10 + (i % 50) for i in range(tokens)]
    enc_t, dec_t = [], []
    for _ in range(repeats + 1):
        t0 = time.process_time()
        memory = pair.encode(planes)
        t1 = time.process_time()
        for t in range(1, tokens + 2):  # tokens characters plus <eos>
            pair.step(ids[:t], memory)
        t2 = time.process_time()
        enc_t.append(t1 - t0)
        dec_t.append(t2 - t1)
    # The first round warms the sessions up.
    return {"encoder_ms": 1000 * float(np.median(enc_t[1:])),
            "decoder_ms": 1000 * float(np.median(dec_t[1:])),
            "decoder_runs": tokens + 1, "width": width}


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("model_dir")
    ap.add_argument("--tokens", type=int, default=40)
    ap.add_argument("--width", type=int, default=512)
    a = ap.parse_args(argv)
    print(bench(a.model_dir, a.tokens, a.width))


if __name__ == "__main__":
    main()
