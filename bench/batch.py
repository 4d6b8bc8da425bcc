"""Throughput of `tarq batch`: pages per second on a process pool and on a
local Ray cluster with 1, 2, 4 and all workers, and Ray's overhead against
the pool at the same worker count.

    python3 bench/batch.py [--lang en|vi] [--pages 40] [--runs 1] [--weights weights]
                           [--workers all,4,2,1] [--out build/bench/batch]

Pages are A4 at 150 dpi, 30 to 40 lines of real documentation text each, drawn
as bench/accuracy.py draws its page sets (its text pools and fonts), once,
under <out>/pages-<lang>/. Each run is the command itself, `python3 -m
tarq.cli batch PAGES --out TMP --workers N [--ray]`, timed from start to exit,
so the figures hold every cost a user waits for: starting the workers and
loading one engine in each, Ray's cluster start, reading, writing. "all" is
the CPUs of this process's affinity mask: run it under `taskset -c ...` to
measure fewer. With --runs R every figure is the median of R runs.
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "bench"))


def draw_pages(lang: str, weights: str, count: int, folder: Path) -> list[Path]:
    """`count` pages drawn once into `folder` (reused while the count matches)."""
    existing = sorted(folder.glob("page-*.png"))
    if len(existing) == count:
        return existing
    import accuracy

    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    plans = accuracy.plan_pages(lang, weights, accuracy.installed_faces(), count)
    paths = []
    for i, plan in enumerate(plans):
        path = folder / f"page-{i:03d}.png"
        accuracy.render_page(plan, 1, accuracy.BLACK, accuracy.WHITE).save(path)
        paths.append(path)
    return paths


def child_env() -> dict:
    """This tree's tarq and the extension the benchmark itself imports, for
    the child command."""
    import _tarq_core

    path = [os.path.dirname(_tarq_core.__file__), str(REPO), os.environ.get("PYTHONPATH", "")]
    return dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, path)))


def time_batch(pages: Path, lang: str, weights: str, workers: int, ray: bool) -> float:
    """Seconds one `tarq batch` run takes over `pages` into a fresh folder."""
    with tempfile.TemporaryDirectory(prefix="tarq-bench-batch-") as out:
        command = [sys.executable, "-m", "tarq.cli", "batch", str(pages), "--out", out, "--lang", lang,
                   "--weights", weights, "--workers", str(workers), "--format", "json"] + (["--ray"] if ray else [])
        start = time.perf_counter()
        result = subprocess.run(command, env=child_env(), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                text=True)
        seconds = time.perf_counter() - start
        if result.returncode != 0:
            raise RuntimeError(f"{' '.join(command)} exited {result.returncode}: {result.stderr.strip()}")
        return seconds


def worker_counts(text: str, cpus: int) -> list[int]:
    """The counts named, in the order named, each once, none above `cpus`."""
    counts = [cpus if item == "all" else int(item) for item in text.split(",")]
    return list(dict.fromkeys(count for count in counts if 1 <= count <= cpus))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--lang", choices=("en", "vi"), default="en")
    parser.add_argument("--pages", type=int, default=40)
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--weights", default=str(REPO / "weights"))
    parser.add_argument("--workers", default="all,4,2,1",
                        help="worker counts in the order run, 'all' for the CPUs of this process")
    parser.add_argument("--out", default=str(REPO / "build" / "bench" / "batch"))
    args = parser.parse_args()

    cpus = len(os.sched_getaffinity(0))
    pages = draw_pages(args.lang, args.weights, args.pages, Path(args.out) / f"pages-{args.lang}")
    counts = worker_counts(args.workers, cpus)
    print(f"tarq batch over {len(pages)} A4 pages at 150 dpi ({args.lang}), {cpus} CPUs in the affinity mask "
          f"({sorted(os.sched_getaffinity(0))}), median of {args.runs} run(s), wall time of the whole command")
    print(f"{'workers':>7}  {'pool s':>7}  {'pool p/s':>8}  {'ray s':>7}  {'ray p/s':>8}  {'ray overhead':>12}")
    for workers in counts:
        pool = statistics.median(time_batch(pages[0].parent, args.lang, args.weights, workers, False)
                                 for _ in range(args.runs))
        ray = statistics.median(time_batch(pages[0].parent, args.lang, args.weights, workers, True)
                                for _ in range(args.runs))
        print(f"{workers:>7}  {pool:>7.1f}  {len(pages) / pool:>8.2f}  {ray:>7.1f}  {len(pages) / ray:>8.2f}  "
              f"{ray - pool:>+6.1f} s {100 * (ray / pool - 1):>+4.0f}%", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
