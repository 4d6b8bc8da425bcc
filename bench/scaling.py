"""How reading scales over cores: N worker processes of one engine and one
inference thread each, and T Python threads of one engine each in a single
process, against one of them.

    python3 bench/scaling.py [--lang en,vi] [--pages-each 3] [--workers 1,2,4,all]
                             [--threads 1,2,4,all] [--weights weights] [--json FILE]

Every worker (process or thread) loads `tarq.Engine(weights, lang, threads=1)`
and reads one page to warm it before a shared barrier; after the barrier each
reads the same K pages (A4 at 150 dpi, drawn by bench/batch.py's draw_pages,
cached under build/bench/scaling/pages-<lang>/), so every worker has the same
work and only contention can make the many slower than the one. Wall time runs
from the barrier to the last worker's end. Figures per count:

  pages/s          all pages read / wall seconds
  scaling          pages/s over count x (pages/s of count 1); 1.0 is perfect
  cpu/page         CPU seconds (user + sys) per page: the workers' own
                   time.process_time() over the timed part (processes), the
                   process's (threads)
  cpu/(wall x n)   CPU seconds over wall seconds x count: near 1 when each
                   worker keeps one core busy, above 1 when something spins
                   or runs extra threads, below 1 when workers wait
  os threads       threads per worker process (processes) or in the process
                   (threads) after the timed part
  others           cores busy with other processes during the trial (the
                   machine's busy time from /proc/stat less this trial's
                   CPU time, over wall seconds): above 0 the trial shared
                   the machine
  GIL stall        (threads) the longest and the 99th-percentile lateness of a
                   probe thread that sleeps 5 ms at a time: a call that kept
                   the interpreter lock would delay it by that call's length

Counts default to 1, 2, 4, 8, ... below the CPUs of this process's affinity
mask, and all of them; run under `taskset -c ...` to measure fewer. The
figures only mean something on a quiet machine: the load average is printed
at the start and the end.
"""

from __future__ import annotations

import argparse
import json
import multiprocessing
import os
import statistics
import sys
import threading
import time
from pathlib import Path
from typing import Optional

REPO = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(REPO / "bench"), str(REPO)]

PROBE_SLEEP_S = 0.005


def default_counts(cpus: int) -> list[int]:
    """1, 2, 4, ... below `cpus`, then `cpus` itself."""
    counts = []
    count = 1
    while count < cpus:
        counts.append(count)
        count *= 2
    return counts + [cpus]


def summarise(records: list[dict], count: int) -> dict:
    """Figures of one trial from its workers' records, each with `start` and
    `end` (time.monotonic() seconds, one clock for all processes), `pages`
    and `cpu` (CPU seconds over the timed part; the records' sum is the
    trial's CPU time)."""
    if not records:
        raise ValueError("a trial needs at least one worker record, got none")
    wall = max(r["end"] for r in records) - min(r["start"] for r in records)
    pages = sum(r["pages"] for r in records)
    cpu = sum(r["cpu"] for r in records)
    if wall <= 0 or pages <= 0:
        raise ValueError(f"a trial needs a positive wall time and page count, got {wall} s and {pages} pages")
    return {"count": count, "pages": pages, "wall_s": wall, "pages_per_s": pages / wall, "cpu_s": cpu,
            "cpu_per_page_s": cpu / pages, "wall_x_count_per_page_s": wall * count / pages,
            "cpu_over_wall_x_count": cpu / (wall * count),
            "slowest_worker_s": max(r["end"] - r["start"] for r in records),
            "fastest_worker_s": min(r["end"] - r["start"] for r in records)}


def machine_busy_s() -> float:
    """CPU seconds all cores of the machine have been busy since boot
    (/proc/stat: everything but idle and iowait)."""
    with open("/proc/stat") as stat:
        fields = [int(value) for value in stat.readline().split()[1:]]
    return (sum(fields) - fields[3] - fields[4]) / os.sysconf("SC_CLK_TCK")


def with_others(summary: dict, busy_s: float) -> dict:
    """`summary` with `others_cores`: the machine's busy seconds over the
    trial less the trial's own CPU time, per wall second."""
    return dict(summary, others_cores=max(0.0, busy_s - summary["cpu_s"]) / summary["wall_s"])


def os_threads() -> int:
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("Threads:"))


def warmed_engine(weights: str, lang: str, page: str):
    import tarq

    engine = tarq.Engine(weights, lang=lang, threads=1)
    engine.read(page)
    return engine


def read_pages(engine, pages: list[str]) -> None:
    for page in pages:
        engine.read(page)


# ---------------------------------------------------------------------------
# Processes

def process_worker(weights: str, lang: str, pages: list[str], barrier, results) -> None:
    engine = warmed_engine(weights, lang, pages[0])
    barrier.wait()
    start, cpu = time.monotonic(), time.process_time()
    read_pages(engine, pages)
    end, cpu = time.monotonic(), time.process_time() - cpu
    results.put({"start": start, "end": end, "cpu": cpu, "pages": len(pages), "threads": os_threads()})


def process_trial(context, weights: str, lang: str, pages: list[str], count: int) -> dict:
    barrier = context.Barrier(count + 1)  # this process too, to sample the machine from the start
    results = context.Queue()
    workers = [context.Process(target=process_worker, args=(weights, lang, pages, barrier, results))
               for _ in range(count)]
    for worker in workers:
        worker.start()
    barrier.wait()
    busy = machine_busy_s()
    records = [results.get() for _ in workers]
    busy = machine_busy_s() - busy
    for worker in workers:
        worker.join()
        if worker.exitcode != 0:
            raise RuntimeError(f"a worker process exited with status {worker.exitcode}")
    summary = with_others(summarise(records, count), busy)
    summary["os_threads"] = max(r["threads"] for r in records)
    return summary


# ---------------------------------------------------------------------------
# Threads, each trial in a fresh process so that no engine of an earlier
# trial is left in it

class StallProbe:
    """A thread that sleeps PROBE_SLEEP_S at a time and records how late it
    wakes: it needs the interpreter lock to run again, so a lateness far over
    the interpreter's switch interval (5 ms) means some thread kept the lock."""

    def __init__(self) -> None:
        self.lateness: list[float] = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self) -> None:
        while not self._stop.is_set():
            before = time.monotonic()
            time.sleep(PROBE_SLEEP_S)
            self.lateness.append(time.monotonic() - before - PROBE_SLEEP_S)

    def __enter__(self) -> "StallProbe":
        self._thread.start()
        return self

    def __exit__(self, *_) -> None:
        self._stop.set()
        self._thread.join()


def thread_trial_child(weights: str, lang: str, pages: list[str], count: int, results) -> None:
    engines: list = [None] * count
    records: list = [None] * count
    barrier = threading.Barrier(count + 1)
    errors: list[BaseException] = []

    def work(index: int) -> None:
        try:
            engines[index] = warmed_engine(weights, lang, pages[0])
        except BaseException as error:  # the trial must still pass the barrier to report it
            errors.append(error)
            barrier.wait()
            return
        barrier.wait()
        start = time.monotonic()
        read_pages(engines[index], pages)
        records[index] = {"start": start, "end": time.monotonic(), "cpu": 0.0, "pages": len(pages)}

    threads = [threading.Thread(target=work, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    with StallProbe() as probe:
        barrier.wait()
        cpu, busy = time.process_time(), machine_busy_s()
        for thread in threads:
            thread.join()
        cpu, busy = time.process_time() - cpu, machine_busy_s() - busy
    if errors:
        raise errors[0]
    records[0]["cpu"] = cpu  # the process's time, all threads together
    summary = with_others(summarise(records, count), busy)
    summary["os_threads"] = os_threads()
    late = sorted(probe.lateness) or [0.0]
    summary["gil_stall_max_s"] = late[-1]
    summary["gil_stall_p99_s"] = late[min(len(late) - 1, int(0.99 * len(late)))]
    results.put(summary)


def thread_trial(context, weights: str, lang: str, pages: list[str], count: int) -> dict:
    results = context.Queue()
    child = context.Process(target=thread_trial_child, args=(weights, lang, pages, count, results))
    child.start()
    summary = results.get()
    child.join()
    if child.exitcode != 0:
        raise RuntimeError(f"the thread trial's process exited with status {child.exitcode}")
    return summary


# ---------------------------------------------------------------------------
# Report

def with_scaling(row: dict, one: Optional[dict]) -> dict:
    """`row` with `scaling`: its pages/s over count x the pages/s of `one`,
    the count-1 row (None without one)."""
    scaling = row["pages_per_s"] / (row["count"] * one["pages_per_s"]) if one else None
    return dict(row, scaling=scaling)


def print_header(title: str, threads: bool) -> None:
    print(f"\n{title}")
    header = (f"{'n':>3}  {'pages':>5}  {'wall s':>7}  {'pages/s':>7}  {'scaling':>7}  {'cpu/page':>8}  "
              f"{'wall*n/page':>11}  {'cpu/(wall*n)':>12}  {'worker s min-max':>16}  {'os thr':>6}  {'others':>6}")
    print(header + (f"  {'GIL stall max / p99':>19}" if threads else ""), flush=True)


def print_row(r: dict, threads: bool) -> None:
    scaling = f"{r['scaling']:.2f}" if r["scaling"] is not None else "-"
    line = (f"{r['count']:>3}  {r['pages']:>5}  {r['wall_s']:>7.2f}  {r['pages_per_s']:>7.2f}  {scaling:>7}  "
            f"{r['cpu_per_page_s']:>8.3f}  {r['wall_x_count_per_page_s']:>11.3f}  "
            f"{r['cpu_over_wall_x_count']:>12.2f}  "
            f"{r['fastest_worker_s']:>7.2f}-{r['slowest_worker_s']:<8.2f}  {r['os_threads']:>6}  "
            f"{r['others_cores']:>6.1f}")
    if threads:
        line += f"  {r['gil_stall_max_s'] * 1e3:>9.1f} / {r['gil_stall_p99_s'] * 1e3:.1f} ms"
    print(line, flush=True)


def run_trials(title: str, trial, counts: list[int], threads: bool, *args) -> list[dict]:
    """`trial(*args, count)` for each count, each row printed as it comes."""
    print_header(title, threads)
    rows: list[dict] = []
    for count in counts:
        row = trial(*args, count)
        one = next((r for r in rows + [row] if r["count"] == 1), None)
        rows.append(with_scaling(row, one))
        print_row(rows[-1], threads)
    return rows


def load_line(when: str) -> tuple[float, float, float]:
    load = os.getloadavg()
    note = "" if load[0] <= 1 else "  -- the 1-minute load is above 1: the machine is busy, the figures are suspect"
    print(f"load average at {when}: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}{note}", flush=True)
    return load


def counts_from(text: Optional[str], cpus: int) -> list[int]:
    if text is None:
        return default_counts(cpus)
    from batch import worker_counts

    return worker_counts(text, cpus)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--lang", default="en,vi", help="comma-separated languages (default: en,vi)")
    parser.add_argument("--pages-each", type=int, default=3, help="pages each worker reads after the barrier")
    parser.add_argument("--workers", help="process counts in the order run, 'all' for the CPUs of the mask "
                                          "(default: 1, 2, 4, ... and all)")
    parser.add_argument("--threads", help="thread counts in the order run, as --workers (default: the same)")
    parser.add_argument("--weights", default=os.environ.get("TARQ_WEIGHTS", str(REPO / "weights")))
    parser.add_argument("--out", default=str(REPO / "build" / "bench" / "scaling"), help="folder of the pages")
    parser.add_argument("--json", help="also write the figures to this file")
    args = parser.parse_args()

    langs = [lang.strip() for lang in args.lang.split(",") if lang.strip()]
    if not langs or any(lang not in ("en", "vi") for lang in langs):
        parser.error(f"--lang takes en, vi or both, got {args.lang!r}")
    if args.pages_each < 1:
        parser.error("--pages-each must be at least 1")
    from tarq.engine import missing_weights

    for lang in langs:
        if missing_weights(args.weights, lang):
            parser.error(f"{args.weights} lacks {', '.join(missing_weights(args.weights, lang))} "
                         "(python3 -m tarq.weights, or --weights)")
    mask = sorted(os.sched_getaffinity(0))
    process_counts = counts_from(args.workers, len(mask))
    thread_counts = counts_from(args.threads, len(mask))
    from batch import draw_pages

    import _tarq_core
    import onnxruntime

    print(f"{len(mask)} CPUs in the affinity mask {mask}; {os.cpu_count()} on the machine; "
          f"onnxruntime {onnxruntime.__version__}; _tarq_core from {Path(_tarq_core.__file__).parent}")
    start_load = load_line("start")
    # forkserver children inherit neither this process's threads nor its
    # engines; its server imports _tarq_core once for all of them.
    context = multiprocessing.get_context("forkserver")
    context.set_forkserver_preload(["_tarq_core", "tarq"])
    figures: dict = {"cpus": mask, "pages_each": args.pages_each, "load_start": start_load, "langs": {}}
    for lang in langs:
        pages = [str(p) for p in draw_pages(lang, args.weights, args.pages_each,
                                            Path(args.out) / f"pages-{lang}-{args.pages_each}")]
        print(f"\n=== {lang}: each worker warms on one page, then reads the same {len(pages)} A4 pages "
              f"at 150 dpi ({', '.join(Path(p).name for p in pages)} in {Path(pages[0]).parent})")
        processes = run_trials(f"{lang}: N processes, one Engine(threads=1) each", process_trial, process_counts,
                               False, context, args.weights, lang, pages)
        threads = run_trials(f"{lang}: T Python threads in one process, one Engine(threads=1) each", thread_trial,
                             thread_counts, True, context, args.weights, lang, pages)
        figures["langs"][lang] = {"processes": processes, "threads": threads}
    figures["load_end"] = load_line("end")
    if args.json:
        Path(args.json).write_text(json.dumps(figures, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
