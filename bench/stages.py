"""Where the time of one page goes, stage by stage, on a given number of inference threads.

    PYTHONPATH=build/<dir> taskset -c 0 python3 bench/stages.py IMAGE [IMAGE ...] [--lang en] [--threads 1]
                                                                [--runs 3] [--weights weights] [--option KEY=VALUE ...]

Each image is read in a fresh process of its own through bench/run.py's
timing shim (every model run is clocked; the engine is not changed), once to
load the models and then --runs times. For the median run it prints the
seconds of: the detector's first look, its second look (every further
detector run: the tiles), the work between them (reading and resizing the
image, stitching maps, box extraction, crops), the classifier, the
recogniser and the work between recogniser runs (crop preparation,
decoding). Then pages per second and the process's peak resident memory.
"""

from __future__ import annotations

import argparse
import ctypes
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import accuracy  # noqa: E402
import run as bench_run  # noqa: E402

STAGES = ("read+first look prep", "first look", "second look", "between looks", "boxes+crops",
          "classifier", "recogniser", "recogniser other")


def child(shim_path: str, weights: str, image: str, lang: str, threads: int, runs: int, options: dict) -> dict:
    shim = bench_run.load_shim(shim_path)
    import _tarq_core

    engine = _tarq_core.OcrEngine(weights)
    engine.configure(threads=threads, **options)

    def call():
        shim.tarq_timing_reset()
        start = shim.tarq_timing_now_ns()
        lines = engine.extract_details(image, lang)
        end = shim.tarq_timing_now_ns()
        session, s, e, rb, ra = ctypes.c_uint64(), *(ctypes.c_int64() for _ in range(4))
        events = []
        for i in range(shim.tarq_timing_run_count()):
            shim.tarq_timing_run_event(i, ctypes.byref(session), ctypes.byref(s), ctypes.byref(e),
                                       ctypes.byref(rb), ctypes.byref(ra))
            events.append((session.value, s.value, e.value))
        return lines, start, end, events

    lines, _, _, events = call()
    order = []
    for event in events:
        if event[0] not in order:
            order.append(event[0])
    # Sessions in the order a call first runs them: detector, classifier,
    # then the recogniser's one or two.
    kind = {session: ("detection", "classification")[i] if i < 2 else "recognition"
            for i, session in enumerate(order)}
    samples = []
    for _ in range(runs):
        again, start, end, events = call()
        if again != lines:
            raise SystemExit("results differ between calls")
        times = dict.fromkeys(STAGES, 0.0)
        previous_end, previous, detector_runs = start, None, 0
        for session, s, e in bench_run.merged_runs(events):
            model = kind.get(session, "recognition")
            gap = (s - previous_end) / 1e9
            if previous is None:
                times["read+first look prep"] += gap
            elif previous == "detection":
                times["between looks" if model == "detection" else "boxes+crops"] += gap
            elif previous == "classification":
                times["boxes+crops" if model == "classification" else "recogniser other"] += gap
            else:
                times["recogniser other"] += gap
            if model == "detection":
                detector_runs += 1
                times["first look" if detector_runs == 1 else "second look"] += (e - s) / 1e9
            else:
                times["classifier" if model == "classification" else "recogniser"] += (e - s) / 1e9
            previous_end, previous = e, model
        times["recogniser other"] += (end - previous_end) / 1e9
        samples.append({"total": (end - start) / 1e9, "stages": times, "detector_runs": detector_runs})
    return {"lines": len(lines), "samples": samples, "peak_rss": bench_run.proc_status("VmHWM")}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("images", nargs="+")
    parser.add_argument("--weights", default=os.environ.get("TARQ_WEIGHTS", "weights"))
    parser.add_argument("--lang", choices=("en", "vi"), default="en")
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--option", action="append", default=[], metavar="KEY=VALUE",
                        help="engine setting passed to OcrEngine.configure(); repeatable")
    parser.add_argument("--cache", default=str(HERE.parent / "build" / "bench"))
    parser.add_argument("--child", nargs=2, metavar=("SHIM", "OUT"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        shim, out = args.child
        options = dict(accuracy.parse_option(text) for text in args.option)
        result = child(shim, args.weights, args.images[0], args.lang, args.threads, args.runs, options)
        Path(out).write_text(json.dumps(result))
        return 0
    cache = Path(args.cache)
    cache.mkdir(parents=True, exist_ok=True)
    shim = bench_run.build_shim(cache)
    print(f"lang {args.lang}, threads {args.threads}, options {args.option}, cores {sorted(os.sched_getaffinity(0))}, runs {args.runs}")
    totals = []
    for image in args.images:
        out = cache / "stages.json"
        subprocess.run([sys.executable, __file__, image, "--weights", args.weights, "--lang", args.lang,
                        "--threads", str(args.threads), "--runs", str(args.runs), "--child", str(shim), str(out)]
                       + [f"--option={text}" for text in args.option],
                       check=True)
        data = json.loads(out.read_text())
        sample = sorted(data["samples"], key=lambda s: s["total"])[len(data["samples"]) // 2]
        totals.append(sample["total"])
        parts = ", ".join(f"{k} {v:.3f}" for k, v in sample["stages"].items())
        print(f"{Path(image).name}: {data['lines']} lines, {sample['total']:.3f} s "
              f"({sample['detector_runs']} detector runs); {parts}; peak RSS {data['peak_rss'] / 2**20:.0f} MiB")
    print(f"pages/s {len(totals) / sum(totals):.3f} (median call per image)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
