"""Batch OCR of a collection: every page of many files, on a process pool on
this machine or on actors of a Ray cluster, one engine per worker.

    jobs = plan(["scans/", "extra/*.pdf"], "out", fmt="json")
    summary = run(jobs, Settings(weights="weights", lang="vi", fmt="json"), workers=4)

Contracts:
- ``plan`` expands the inputs (files as given; folders recursively and globs,
  keeping the supported suffixes only, in sorted order) and maps each file to
  its output: its path relative to the folder it was found under (a glob's
  fixed leading folder; a file given by name sits at the top), with the
  format's suffix, under ``out``. It raises ``BatchError`` before any work
  when an input is missing, matches nothing, or when two inputs map to one
  output. Inputs whose output already exists are planned as done.
- ``run`` reads every job that is not done and writes each output
  atomically: a temporary file in the output's own folder, fsync, rename; so a
  killed run leaves no partial file under a final name and the next run
  skips exactly the outputs that were finished. An input that fails (a
  damaged file, a worker process that died on it twice, an output that
  cannot be written) is recorded with its error and the run goes on.
  ``failures.jsonl`` in ``out`` lists the failures of the last run, one JSON
  object ``{"input": ..., "error": ...}`` a line; it is removed when a run
  has none.
- Ray is imported only by ``run(..., ray=True)``.
"""

from __future__ import annotations

import dataclasses
import glob
import json
import os
import signal
import tempfile
import threading
import time
from collections import deque
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Iterable, Optional, Sequence, Union

from . import atomic
from .formats import render
from .results import Page

FAILURES_NAME = "failures.jsonl"
IMAGE_SUFFIXES = (".png", ".jpg", ".jpeg", ".jpe", ".bmp", ".tif", ".tiff", ".webp", ".jp2",
                  ".pbm", ".pgm", ".ppm", ".pnm")
DOCUMENT_SUFFIXES = (".pdf",)
SUPPORTED_SUFFIXES = IMAGE_SUFFIXES + DOCUMENT_SUFFIXES
OUTPUT_SUFFIXES = {"json": ".json", "text": ".txt", "hocr": ".hocr", "alto": ".xml", "tsv": ".tsv"}

PathLike = Union[str, "os.PathLike[str]"]


class BatchError(ValueError):
    """The inputs or the output folder of a batch cannot be used as given."""


# -- what to read and where it goes -------------------------------------------

@dataclass
class Job:
    """One input file and the output it is read into (both absolute)."""

    source: Path
    output: Path
    done: bool = False  # the output existed when the batch was planned
    pages: int = 1      # pages the input holds, as counted before reading (1 when unknown)


def _supported(path: str) -> bool:
    return os.path.splitext(path)[1].lower() in SUPPORTED_SUFFIXES


def _walk(folder: Path, skip: Path) -> list[Path]:
    """Supported files under `folder`, recursively, sorted; nothing under `skip`."""
    found = []
    for root, dirs, files in os.walk(folder):
        dirs[:] = [d for d in dirs if Path(root, d).resolve() != skip]
        found += [Path(root, name) for name in files if _supported(name)]
    return sorted(found)  # by path components: a/b.png, a/c/d.png, a/e.png


def _glob_base(pattern: str) -> Path:
    """The leading folders of a glob pattern that hold no wildcard."""
    parts = Path(pattern).parts
    fixed = []
    for part in parts[:-1]:
        if glob.has_magic(part):
            break
        fixed.append(part)
    return Path(*fixed) if fixed else Path(".")


def expand(inputs: Iterable[str], skip: Optional[Path] = None) -> list[tuple[Path, Path]]:
    """(file, path relative to the folder it was found under) for every input,
    in the order given, each file once. `skip` is a folder never walked into
    (the output folder)."""
    skip = (skip or Path(os.devnull)).resolve()
    found: list[tuple[Path, Path]] = []
    for item in inputs:
        if os.path.isdir(item):
            found += [(path, path.relative_to(item)) for path in _walk(Path(item), skip)]
        elif os.path.isfile(item):
            found.append((Path(item), Path(Path(item).name)))
        elif glob.has_magic(item):
            base = _glob_base(item)
            matches = sorted(glob.glob(item, recursive=True))
            if not matches:
                raise BatchError(f"{item} matches no file")
            for match in matches:
                if os.path.isdir(match):
                    found += [(path, path.relative_to(base)) for path in _walk(Path(match), skip)]
                elif _supported(match):
                    found.append((Path(match), Path(match).relative_to(base)))
        else:
            raise BatchError(f"no such file or folder: {item}")
    seen: set[Path] = set()
    unique = []
    for path, relative in found:
        if path.resolve() not in seen:
            seen.add(path.resolve())
            unique.append((path, relative))
    return unique


def count_pages(path: Path) -> int:
    """The pages of a PDF or a multi-page TIFF, 1 for other images and for any
    file that cannot be counted (reading it will say what is wrong)."""
    suffix = path.suffix.lower()
    try:
        if suffix == ".pdf":
            import pypdfium2

            document = pypdfium2.PdfDocument(str(path))
            try:
                return max(1, len(document))
            finally:
                document.close()
        if suffix in (".tif", ".tiff"):
            from PIL import Image

            with Image.open(path) as image:
                return max(1, int(getattr(image, "n_frames", 1)))
    except Exception:  # noqa: BLE001 - a count is only an estimate for the progress bar
        return 1
    return 1


def plan(inputs: Sequence[str], out: PathLike, fmt: str = "json") -> list[Job]:
    """The jobs for `inputs` with outputs under `out` (see the module's
    contract). Raises BatchError before any work."""
    if fmt not in OUTPUT_SUFFIXES:
        raise BatchError(f"format must be one of {', '.join(OUTPUT_SUFFIXES)}, got {fmt!r}")
    out = Path(out).resolve()
    if out.exists() and not out.is_dir():
        raise BatchError(f"--out must be a folder, found a file: {out}")
    files = expand(inputs, skip=out)
    if not files:
        raise BatchError(f"no supported files ({', '.join(SUPPORTED_SUFFIXES)}) among the inputs")
    jobs: list[Job] = []
    owner: dict[Path, Path] = {}
    for source, relative in files:
        output = out / relative.with_suffix(OUTPUT_SUFFIXES[fmt])
        if output in owner:
            raise BatchError(f"{owner[output]} and {source} would both be written to {output}; "
                             "rename one or run them in separate batches")
        if output == source.resolve() or output == out / FAILURES_NAME:
            raise BatchError(f"{source} would be overwritten by its own output {output}")
        owner[output] = source
        jobs.append(Job(source.resolve(), output, done=output.exists()))
    for job in jobs:
        if not job.done:
            job.pages = count_pages(job.source)
    return jobs


# -- reading one input ------------------------------------------------------

@dataclass(frozen=True)
class Settings:
    """How every worker reads: its engine's weights, language and inference
    threads, the dpi PDF pages are rasterised at, and the output format."""

    weights: str
    lang: str = "vi"
    fmt: str = "json"
    dpi: int = 300
    threads: int = 1


@dataclass(frozen=True)
class Outcome:
    """What a worker made of one input: the output's text and the pages read,
    or an error message."""

    text: Optional[str] = None
    pages: int = 0
    error: Optional[str] = None


def read_document(engine, path: str, lang: str, dpi: int) -> list[Page]:
    """Every page of the file at `path`, without the page images (a page keeps
    a way to draw itself on its image; hundreds of page images must not pile
    up while a long document is read)."""
    # A TIFF may hold several pages; other images are decoded by the engine
    # itself, as `tarq IMAGE` reads them.
    if path.lower().endswith(DOCUMENT_SUFFIXES + (".tif", ".tiff")):
        pages = engine.read_document(path, lang=lang, dpi=dpi)
    else:
        pages = [engine.read(path, lang=lang)]
    return [dataclasses.replace(page, _render=None) for page in pages]


class Reader:
    """One engine that reads inputs into output text; a worker holds one for
    its whole life. Never raises for a bad input: the error is the outcome."""

    def __init__(self, settings: Settings) -> None:
        from .engine import Engine

        self.settings = settings
        self.engine = Engine(settings.weights, lang=settings.lang, threads=settings.threads)

    def read(self, source: Union[str, tuple[str, bytes]]) -> Outcome:
        """`source` is a path this worker can open, or (file name, content)
        for a worker on another machine."""
        try:
            if isinstance(source, str):
                return self._read_path(source)
            name, content = source
            with tempfile.TemporaryDirectory(prefix="tarq-batch-") as folder:
                path = os.path.join(folder, os.path.basename(name))
                with open(path, "wb") as f:
                    f.write(content)
                return self._read_path(path)
        except Exception as error:  # noqa: BLE001 - any error of one input is that input's failure
            return Outcome(error=_describe(error))

    def _read_path(self, path: str) -> Outcome:
        pages = read_document(self.engine, path, self.settings.lang, self.settings.dpi)
        return Outcome(text=render(pages, self.settings.fmt, title=os.path.basename(path)), pages=len(pages))


def _describe(error: BaseException) -> str:
    return f"{type(error).__name__}: {error}" if str(error) else type(error).__name__


# -- running ----------------------------------------------------------------

@dataclass
class Summary:
    """What a run did: outputs written, inputs skipped as done, failures as
    (input, error) in input order, and pages read."""

    written: int = 0
    skipped: int = 0
    failures: list[tuple[Path, str]] = field(default_factory=list)
    pages: int = 0


class _Died:
    """The worker process died while it held the job (or, for a pool, while
    the pool held it: a pool breaks as a whole)."""


Progress = Callable[[int, int], None]            # (pages done, pages in all)
FailureReport = Callable[[Path, str], None]      # (input, error) as each failure happens


class _PoolWorkers:
    """Processes of this machine, each with its own Reader."""

    def __init__(self, settings: Settings, workers: int) -> None:
        self.settings, self.workers = settings, workers
        self.running: dict = {}  # future -> Job
        self._start()

    def _start(self) -> None:
        import multiprocessing
        from concurrent.futures import ProcessPoolExecutor

        self.broken = False
        # forkserver: a child never inherits the driver's threads or its
        # engine; each loads its own models once.
        self.pool = ProcessPoolExecutor(self.workers, mp_context=multiprocessing.get_context("forkserver"),
                                        initializer=_start_pool_worker, initargs=(self.settings, os.getpid()))

    def submit(self, job: Job) -> bool:
        """Whether the pool took the job: a pool that broke since the last
        wait() takes none until wait() has started a new one."""
        from concurrent.futures.process import BrokenProcessPool

        try:
            self.running[self.pool.submit(_read_in_pool_worker, str(job.source))] = job
        except BrokenProcessPool:
            self.broken = True
            return False
        return True

    def wait(self) -> list[tuple[Job, Union[Outcome, _Died]]]:
        from concurrent.futures import FIRST_COMPLETED
        from concurrent.futures import wait as wait_futures
        from concurrent.futures.process import BrokenProcessPool

        if self.broken and not self.running:
            self._restart()
            return []
        done, _ = wait_futures(list(self.running), return_when=FIRST_COMPLETED)
        finished: list[tuple[Job, Union[Outcome, _Died]]] = []
        broken = False
        for future in done:
            job = self.running.pop(future)
            try:
                finished.append((job, future.result()))
            except BrokenProcessPool:
                broken = True
                finished.append((job, _Died()))
        if broken:
            # Every job the pool held fails with it, whichever one killed it.
            finished += [(job, _Died()) for job in self.running.values()]
            self.running.clear()
            self._restart()
        return finished

    def _restart(self) -> None:
        self.pool.shutdown(wait=True, cancel_futures=True)
        self._start()

    def close(self, interrupted: bool) -> None:
        if interrupted:
            # The workers ignore SIGINT so that Ctrl-C reaches only the driver;
            # stop them here rather than let them finish their files (before
            # Python 3.14 the pool has no public call for it).
            processes = list(getattr(self.pool, "_processes", {}).values())
            self.pool.shutdown(wait=False, cancel_futures=True)
            for process in processes:
                process.terminate()
            for process in processes:
                process.join(timeout=10)
            # The pool's own thread closes its wake-up pipe once it sees the
            # workers gone; the interpreter's exit writes to that pipe, and
            # before Python 3.14 a write racing the close ends the run with
            # an "Exception ignored" traceback on stderr.
            manager = getattr(self.pool, "_executor_manager_thread", None)
            if manager is not None:
                manager.join(timeout=10)
        else:
            self.pool.shutdown(wait=True)


_POOL_READER: Optional[Reader] = None


def _start_pool_worker(settings: Settings, driver: int) -> None:
    global _POOL_READER
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    threading.Thread(target=_exit_without, args=(driver,), daemon=True).start()
    _POOL_READER = Reader(settings)


def _exit_without(driver: int) -> None:
    """Ends this worker within a second of the driver's death (killed, it
    could not stop its pool): nobody would take the worker's results, and an
    orphan reading on would only take CPUs from whoever runs next."""
    while _running(driver):
        time.sleep(1.0)
    os._exit(1)


def _running(pid: int) -> bool:
    """Whether process `pid` runs: a zombie, dead but not yet reaped by its
    parent, answers os.kill(pid, 0) as a live one does."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return False
    return state not in ("Z", "X")


def _read_in_pool_worker(source: str) -> Outcome:
    assert _POOL_READER is not None, "the pool's initializer loads the reader"
    return _POOL_READER.read(source)


class _RayWorkers:
    """Actors of a Ray cluster, 1 CPU and one Reader each, one job at a time
    each, so that an actor that dies names the job that killed it."""

    def __init__(self, settings: Settings, workers: int, ship_content: bool) -> None:
        import ray

        self.ray = ray
        self.ship_content = ship_content
        self.actor_class = ray.remote(num_cpus=1, max_restarts=0)(Reader)
        self.settings = settings
        self.idle = [self.actor_class.remote(settings) for _ in range(workers)]
        self.running: dict = {}  # object ref -> (Job, actor)

    def submit(self, job: Job) -> bool:
        actor = self.idle.pop()
        source: Union[str, tuple[str, bytes]] = str(job.source)
        if self.ship_content:
            source = (job.source.name, job.source.read_bytes())
        self.running[actor.read.remote(source)] = (job, actor)
        return True

    def wait(self) -> list[tuple[Job, Union[Outcome, _Died]]]:
        ready: list = []
        while not ready:
            # In short steps: a wait without a timeout blocks in Ray's own
            # code, where Ctrl-C is not seen.
            ready, _ = self.ray.wait(list(self.running), num_returns=1, timeout=0.2)
        finished: list[tuple[Job, Union[Outcome, _Died]]] = []
        for ref in ready:
            job, actor = self.running.pop(ref)
            try:
                finished.append((job, self.ray.get(ref)))
                self.idle.append(actor)
            except self.ray.exceptions.RayError:
                # Reader.read raises nothing of its own: this is the actor's
                # death (a crash, Ray's out-of-memory killer, a lost node).
                finished.append((job, _Died()))
                self.ray.kill(actor)
                self.idle.append(self.actor_class.remote(self.settings))
        return finished

    def close(self, interrupted: bool) -> None:
        for actor in self.idle + [actor for _, actor in self.running.values()]:
            self.ray.kill(actor)


def default_workers() -> int:
    """The CPUs this process may run on."""
    return len(os.sched_getaffinity(0))


def _start_ray(address: Optional[str], workers: Optional[int]) -> tuple[bool, int]:
    """Connects to Ray (a new local cluster of `workers` CPUs when `address`
    is None and this process is not connected yet); returns whether this call
    started the connection, and the workers to use."""
    import logging

    import ray

    started = False
    if not ray.is_initialized():
        options = dict(include_dashboard=False, logging_level=logging.WARNING, log_to_driver=False)
        if address is None:
            ray.init(num_cpus=workers or default_workers(), **options)
        else:
            ray.init(address=address, **options)
        started = True
    if workers is None:
        workers = max(1, int(ray.cluster_resources().get("CPU", 1)))
    return started, workers


def run(jobs: Sequence[Job], settings: Settings, workers: Optional[int] = None, ray: bool = False,
        ray_address: Optional[str] = None, out: Optional[PathLike] = None,
        progress: Optional[Progress] = None, on_failure: Optional[FailureReport] = None) -> Summary:
    """Reads every job not done (see the module's contract). `workers`
    defaults to the CPUs of this process (of the cluster when connecting to
    Ray at `ray_address`). `out` is where failures.jsonl goes (default: the
    common folder of the outputs). A KeyboardInterrupt stops every worker and
    propagates, leaving only complete outputs behind."""
    if workers is not None and (isinstance(workers, bool) or not isinstance(workers, int) or workers < 1):
        raise ValueError(f"workers must be a whole number >= 1 or None, got {workers!r}")
    summary = Summary(skipped=sum(job.done for job in jobs))
    todo = deque(job for job in jobs if not job.done)
    total = sum(job.pages for job in todo)
    for job in todo:
        atomic.remove_leftovers(job.output)
    failures: dict[Path, str] = {}
    started_ray = False
    backend = None
    interrupted = True
    pages_done = 0
    try:
        if todo:
            if ray:
                started_ray, workers = _start_ray(ray_address, workers)
                workers = min(workers, len(todo))
                backend = _RayWorkers(settings, workers, ship_content=ray_address is not None)
            else:
                workers = min(workers or default_workers(), len(todo))
                backend = _PoolWorkers(settings, workers)
        if progress:
            progress(0, total)
        # A job whose worker died is tried once more, alone: the death may
        # have come from outside (the kernel's out-of-memory killer) or, in a
        # pool, from another job. When its worker dies again, it failed.
        suspects: deque[Job] = deque()
        suspected: set[Path] = set()
        while todo or suspects or (backend is not None and backend.running):
            assert backend is not None
            while suspects and not backend.running and backend.submit(suspects[0]):
                suspects.popleft()
            while todo and not suspects and len(backend.running) < workers and backend.submit(todo[0]):
                todo.popleft()
            for job, outcome in backend.wait():
                if isinstance(outcome, _Died):
                    if job.source not in suspected:
                        suspected.add(job.source)
                        suspects.append(job)
                        continue
                    outcome = Outcome(error="the worker process died while reading it, twice")
                if outcome.error is None:
                    try:
                        atomic.write_atomically(job.output, (outcome.text or "").encode("utf-8"))
                    except OSError as error:
                        outcome = Outcome(error=f"cannot write {job.output}: {_describe(error)}")
                if outcome.error is None:
                    summary.written += 1
                    summary.pages += outcome.pages
                else:
                    failures[job.source] = outcome.error
                    if on_failure:
                        on_failure(job.source, outcome.error)
                # A document can hold more pages than counted beforehand; the
                # bar never runs past its end.
                pages_done += job.pages
                if progress:
                    progress(min(pages_done, total), total)
        interrupted = False
    finally:
        if backend is not None:
            backend.close(interrupted)
        if started_ray:
            import ray as ray_module

            ray_module.shutdown()
        order = {job.source: i for i, job in enumerate(jobs)}
        summary.failures = sorted(failures.items(), key=lambda item: order[item[0]])
        _write_failures(Path(out) if out is not None else _common_folder(jobs), summary.failures)
    return summary


def _common_folder(jobs: Sequence[Job]) -> Path:
    return Path(os.path.commonpath([job.output.parent for job in jobs])) if jobs else Path(".")


def _write_failures(out: Path, failures: list[tuple[Path, str]]) -> None:
    path = out / FAILURES_NAME
    if failures:
        lines = "".join(json.dumps({"input": str(source), "error": error}, ensure_ascii=False) + "\n"
                        for source, error in failures)
        atomic.write_atomically(path, lines.encode("utf-8"))
    elif path.exists():
        path.unlink()
