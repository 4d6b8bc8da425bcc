"""``tarq batch INPUT... --out DIR``: the command line of ``tarq.batch``.

Exit status: 0 when every input was read (or was done already), 1 when any
failed (each is listed in DIR/failures.jsonl), 2 for a usage error, found
before any work; Ctrl-C or SIGTERM exits 130 (see ``tarq.cli.main``).
"""

from __future__ import annotations

import argparse
import signal
import sys
import time
from pathlib import Path
from typing import Optional, Sequence, TextIO

from . import batch
from .engine import LANGUAGES, missing_weights
from .locations import user_weights_dir


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="tarq batch",
        description="Read every page of many files into one output file each, on a process pool on this "
                    "machine or on a Ray cluster. Finished outputs are skipped, so an interrupted run "
                    "resumes where it stopped.")
    # "*", not "+": a bare --ray takes the first input as its value, and the
    # input is only given back after parsing (see main).
    parser.add_argument("inputs", nargs="*", metavar="INPUT",
                        help="image or PDF files, folders (read recursively) and glob patterns")
    parser.add_argument("--out", required=True, metavar="DIR",
                        help="output folder: each input's path relative to its folder, with the format's "
                             f"suffix; {batch.FAILURES_NAME} lists the inputs that failed")
    parser.add_argument("--format", choices=tuple(batch.OUTPUT_SUFFIXES), default="json",
                        help="output format (default: json)")
    parser.add_argument("--lang", choices=LANGUAGES, default="vi", help="language of the text (default: vi)")
    parser.add_argument("--weights", default=None, metavar="DIR",
                        help=f"weights directory (default: {user_weights_dir()})")
    parser.add_argument("--workers", type=_positive, default=None, metavar="N",
                        help="worker processes, each with one engine and one inference thread (default: the "
                             "CPUs this process may use; with --ray ADDRESS, the cluster's CPUs)")
    parser.add_argument("--ray", nargs="?", const="", default=None, metavar="ADDRESS",
                        help="run on Ray actors (pip install 'tarq[ray]'): a new local cluster, or the "
                             "cluster at ADDRESS (host:port, ray://host:port or auto)")
    parser.add_argument("--dpi", type=_positive, default=300, help="resolution PDF pages are read at (default: 300)")
    return parser


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a number >= 1, got {value}")
    return value


def _interrupt(signum, frame) -> None:
    raise KeyboardInterrupt


def _looks_like_address(text: str) -> bool:
    return text == "auto" or ":" in text


class ProgressBar:
    """Pages done of all, pages per second and the time left, on one line of
    `stream`, drawn only when it is a terminal."""

    def __init__(self, stream: TextIO) -> None:
        self.stream = stream
        self.enabled = stream.isatty()
        self.start = time.monotonic()
        self.last_draw = 0.0
        self.drawn = 0

    def __call__(self, done: int, total: int) -> None:
        now = time.monotonic()
        if not self.enabled or (now - self.last_draw < 0.2 and done < total):
            return
        self.last_draw = now
        elapsed = now - self.start
        rate = done / elapsed if elapsed > 0 else 0.0
        eta = f"{_clock((total - done) / rate)} left" if rate > 0 else "--:-- left"
        width = 30
        filled = width * done // total if total else width
        text = f"[{'#' * filled}{'.' * (width - filled)}] {done}/{total} pages, {rate:.2f} pages/s, {eta}"
        self.stream.write("\r" + text.ljust(self.drawn))
        self.drawn = len(text)
        if done >= total:
            self.stream.write("\n")
            self.drawn = 0
        self.stream.flush()

    def clear(self) -> None:
        if self.drawn:
            self.stream.write("\r" + " " * self.drawn + "\r")
            self.stream.flush()
            self.drawn = 0


def _clock(seconds: float) -> str:
    seconds = int(seconds + 0.5)
    hours, rest = divmod(seconds, 3600)
    return f"{hours}:{rest // 60:02d}:{rest % 60:02d}" if hours else f"{rest // 60}:{rest % 60:02d}"


def _usage_problem(args: argparse.Namespace, weights: Path) -> Optional[str]:
    if not weights.is_dir():
        return f"weights directory not found: {weights} (build it with: python3 -m tarq.weights)"
    missing = missing_weights(weights, args.lang)
    if missing:
        return f"{weights} lacks {', '.join(missing)}"
    if args.ray is not None:
        try:
            import ray  # noqa: F401
        except ImportError:
            return "--ray needs the ray package: pip install 'tarq[ray]'"
    return None


def main(argv: Sequence[str]) -> int:
    parser = _parser()
    args = parser.parse_intermixed_args(argv)
    if args.ray and not _looks_like_address(args.ray):
        # `--ray scans/`: an input after a bare --ray, not an address.
        args.inputs.insert(0, args.ray)
        args.ray = ""
    if not args.inputs:
        parser.error("give at least one INPUT")
    weights = Path(args.weights) if args.weights is not None else user_weights_dir()
    problem = _usage_problem(args, weights)
    try:
        if problem:
            raise batch.BatchError(problem)
        jobs = batch.plan(args.inputs, args.out, args.format)
    except batch.BatchError as error:
        print(f"tarq batch: {error}", file=sys.stderr)
        return 2

    bar = ProgressBar(sys.stderr)

    def report(source: Path, error: str) -> None:
        bar.clear()
        print(f"tarq batch: {source}: {error}", file=sys.stderr)

    settings = batch.Settings(weights=str(weights), lang=args.lang, fmt=args.format, dpi=args.dpi)
    # SIGTERM stops a run as Ctrl-C does: every worker stopped, no partial
    # output, exit status 130 (Ray, once connected, installs its own handler).
    previous = signal.signal(signal.SIGTERM, _interrupt)
    try:
        summary = batch.run(jobs, settings, workers=args.workers, ray=args.ray is not None,
                            ray_address=args.ray or None, out=args.out, progress=bar, on_failure=report)
    except ConnectionError as error:  # ray.init found no cluster at the address
        bar.clear()
        print(f"tarq batch: cannot connect to the Ray cluster at {args.ray}: {error}", file=sys.stderr)
        return 2
    finally:
        signal.signal(signal.SIGTERM, previous)
    bar.clear()
    if summary.failures:
        print(f"tarq batch: {len(summary.failures)} of {len(jobs)} inputs failed; see "
              f"{Path(args.out) / batch.FAILURES_NAME}", file=sys.stderr)
        return 1
    return 0
