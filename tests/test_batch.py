"""`tarq batch`: which files a batch reads and where their outputs go; the
same results on a process pool and on a local Ray cluster as in one process
(the real models, both languages); resuming after a run killed or stopped by
Ctrl-C; failures recorded while the rest is written; a worker that dies; the
progress bar. Runs that only exercise the plumbing use the stand-in models
(every line reads KNOWN_TEXT)."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from models import KNOWN_TEXT, PAGE_RECT, PAGE_SIZE, write_image
from real_weights import REPO, render, weights_location
from tarq import atomic, batch, cli, formats
from tarq.batch_cli import ProgressBar
from tarq.engine import Engine, missing_weights


def child_env() -> dict:
    """The environment of a `tarq` child process: the extension module and
    this tree importable from any working directory."""
    import _tarq_core

    path = [os.path.dirname(_tarq_core.__file__), str(REPO), os.environ.get("PYTHONPATH", "")]
    return dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, path)))


def outputs(folder: Path) -> dict[str, str]:
    """Every output under `folder` (relative path -> text); neither the
    failures list nor the hidden temporary files of a killed run."""
    return {str(p.relative_to(folder)): p.read_text(encoding="utf-8") for p in sorted(folder.rglob("*"))
            if p.is_file() and p.name != batch.FAILURES_NAME and not p.name.startswith(".")}


def one_page_output(weights: str, path: Path) -> str:
    """The output of one image as an engine in this process reads it."""
    return formats.render(batch.read_document(Engine(weights, lang="en"), str(path), "en", 300), "json",
                          title=path.name)


def stand_in_pages(folder: Path, count: int) -> list[Path]:
    return [write_image(folder / f"page{i:03d}.png", PAGE_SIZE, [PAGE_RECT]) for i in range(count)]


# -- which files, which outputs ------------------------------------------------

TREE = ["a.png", "b.JPG", "notes.txt", "sub/c.png", "sub/deeper/d.tif", "sub/e.pdf", "other/f.png",
        "clash/g.png", "clash/g.jpg"]

# inputs (relative to the tree), format -> outputs relative to --out in the
# order they are read, or the error's words
PLANS = [
    (["tree/sub"], "json", ["c.json", "deeper/d.json", "e.json"]),
    (["tree/sub/c.png", "tree/a.png"], "text", ["c.txt", "a.txt"]),
    (["tree/*.png", "tree/*.JPG"], "json", ["a.json", "b.json"]),
    (["tree/s*"], "json", ["sub/c.json", "sub/deeper/d.json", "sub/e.json"]),  # a glob naming a folder
    (["tree/**/*.png"], "hocr", ["a.hocr", "clash/g.hocr", "other/f.hocr", "sub/c.hocr"]),
    (["tree/sub", "tree/sub/c.png"], "json", ["c.json", "deeper/d.json", "e.json"]),  # one file twice: read once
    (["tree/a.png", "tree/other/f.png", "tree/sub"], "alto", ["a.xml", "f.xml", "c.xml", "deeper/d.xml", "e.xml"]),
    (["tree/a.png", "tree/other"], "tsv", ["a.tsv", "f.tsv"]),
    (["tree/notes.txt"], "json", ["notes.json"]),  # a file named on its own is read whatever its suffix
    (["tree/clash"], "json", "would both be written to"),
    (["tree/missing.png"], "json", "no such file or folder"),
    (["tree/*.gif"], "json", "matches no file"),
    (["tree/other", "tree/other/f.png"], "mp3", "format must be one of"),
]


@pytest.mark.parametrize("inputs, fmt, expected", PLANS)
def test_plan_maps_inputs_to_outputs(tmp_path, monkeypatch, inputs, fmt, expected):
    for name in TREE:
        (tmp_path / "tree" / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / "tree" / name).write_bytes(b"x")
    monkeypatch.chdir(tmp_path)
    if isinstance(expected, str):
        with pytest.raises(batch.BatchError, match=expected):
            batch.plan(inputs, "out", fmt)
        return
    jobs = batch.plan(inputs, "out", fmt)
    out = (tmp_path / "out").resolve()
    assert [str(job.output.relative_to(out)) for job in jobs] == expected
    assert all(job.source.is_absolute() and job.source.is_file() for job in jobs)


def test_plan_never_reads_its_own_output_folder(tmp_path):
    stand_in_pages(tmp_path / "scans", 2)
    write_image(tmp_path / "scans" / "out" / "old.png", PAGE_SIZE)
    (tmp_path / "scans" / "out" / "page000.json").write_text("{}")
    jobs = batch.plan([str(tmp_path / "scans")], tmp_path / "scans" / "out", "json")
    assert [(job.source.name, job.done) for job in jobs] == [("page000.png", True), ("page001.png", False)]


# -- the same results as one engine in one process ------------------------------

VIETNAMESE_LINES = ["Hôm nay trời đẹp, chúng tôi đi dạo", "Thư viện mở cửa lúc bảy giờ sáng",
                    "Giá vé là ba mươi nghìn đồng"]
ENGLISH_LINES = ["Batch reading of many pages", "The library opens at seven", "Tickets cost twelve dollars"]
FONTS = ["dejavu/DejaVuSans.ttf", "liberation2/LiberationSerif-Regular.ttf"]


def draw_page(path: Path, lines: list[str], font_name: str) -> None:
    render(path, (1000, 60 + 70 * len(lines)),
           [(text, font_name, 30, (40, 30 + 70 * i), (0, 0, 0)) for i, text in enumerate(lines)])


@pytest.fixture(scope="module")
def collection(tmp_path_factory):
    """(weights, {lang: folder}): a few rendered pages per language, in
    nested folders, and an image-only PDF of two pages when this tarq reads
    PDF files."""
    weights = weights_location()
    for lang in ("en", "vi"):
        if missing_weights(weights, lang):
            pytest.skip(f"no real {lang} weights in {weights} (python3 -m tarq.weights --out {weights})")
    root = tmp_path_factory.mktemp("collection")
    folders = {}
    for lang, lines in (("en", ENGLISH_LINES), ("vi", VIETNAMESE_LINES)):
        folder = root / lang
        (folder / "part2").mkdir(parents=True)
        draw_page(folder / "one.png", lines, FONTS[0])
        draw_page(folder / "part2" / "two.png", lines[::-1], FONTS[1])
        draw_page(folder / "part2" / "three.jpg", lines[1:], FONTS[0])
        if hasattr(Engine, "read_document"):
            import img2pdf

            (folder / "scan.pdf").write_bytes(img2pdf.convert([str(folder / "one.png"),
                                                               str(folder / "part2" / "two.png")]))
        folders[lang] = folder
    return str(weights), folders


@pytest.fixture(scope="module")
def single_process(collection):
    """Each language's outputs as one engine in this process reads them."""
    weights, folders = collection
    expected = {}
    for lang, folder in folders.items():
        engine = Engine(weights, lang=lang)
        expected[lang] = {str(job.output.relative_to(folder.parent / "expected")):
                          formats.render(batch.read_document(engine, str(job.source), lang, 300), "json",
                                 title=job.source.name)
                          for job in batch.plan([str(folder)], folder.parent / "expected", "json")}
    return expected


@pytest.fixture(scope="module")
def local_ray():
    """A local Ray cluster of 2 CPUs for the whole module; `batch.run` uses
    the cluster this process is connected to."""
    ray = pytest.importorskip("ray")
    import logging

    ray.init(num_cpus=2, include_dashboard=False, logging_level=logging.WARNING, log_to_driver=False)
    yield ray
    ray.shutdown()


@pytest.mark.parametrize("lang", ["en", "vi"])
@pytest.mark.parametrize("backend", ["pool", "ray", "ray-shipping-content"])
def test_batch_reads_as_one_engine_does(request, tmp_path, collection, single_process, backend, lang):
    weights, folders = collection
    if backend != "pool":
        request.getfixturevalue("local_ray")
    jobs = batch.plan([str(folders[lang])], tmp_path / "out", "json")
    # "ray-shipping-content" sends each file's bytes to the actors, as for a
    # cluster whose machines do not share this one's files.
    summary = batch.run(jobs, batch.Settings(weights, lang=lang, fmt="json"), workers=2, ray=backend != "pool",
                        ray_address="auto" if backend == "ray-shipping-content" else None)
    assert (summary.written, summary.skipped, summary.failures) == (len(jobs), 0, [])
    written = outputs(tmp_path / "out")
    assert written == single_process[lang]
    reading = json.loads(written["one.json"])
    lines = VIETNAMESE_LINES if lang == "vi" else ENGLISH_LINES
    assert [line["text"] for line in reading[0]["lines"]] == lines
    if "scan.json" in written:
        assert len(json.loads(written["scan.json"])) == 2


def test_cli_with_ray_starts_its_own_cluster(tmp_path, collection):
    weights, folders = collection
    result = subprocess.run([sys.executable, "-m", "tarq.cli", "batch", str(folders["en"]), "--out", "out",
                             "--lang", "en", "--weights", weights, "--workers", "2", "--ray", "--format", "hocr"],
                            cwd=tmp_path, env=child_env(), capture_output=True, text=True, timeout=240)
    assert (result.returncode, result.stdout) == (0, ""), result.stderr
    engine = Engine(weights, lang="en")
    expected = {str(job.output.relative_to(tmp_path / "expected")):
                formats.render(batch.read_document(engine, str(job.source), "en", 300), "hocr", title=job.source.name)
                for job in batch.plan([str(folders["en"])], tmp_path / "expected", "hocr")}
    assert outputs(tmp_path / "out") == expected


# -- failures, resuming, interruptions ------------------------------------------

def test_failures_are_listed_and_the_rest_is_written(tmp_path, capsys, weights_dir):
    scans = tmp_path / "scans"
    stand_in_pages(scans, 3)
    (scans / "garbage.png").write_bytes(b"not an image at all")
    whole = (scans / "page000.png").read_bytes()
    (scans / "cut.png").write_bytes(whole[:40])
    args = ["batch", str(scans), "--out", str(tmp_path / "out"), "--lang", "en", "--weights", weights_dir,
            "--workers", "2"]
    assert cli.main(args) == 1
    out, err = capsys.readouterr()
    assert out == ""
    failures = [json.loads(line) for line in (tmp_path / "out" / batch.FAILURES_NAME).read_text().splitlines()]
    assert [Path(f["input"]).name for f in failures] == ["cut.png", "garbage.png"]
    assert all("Cannot read image" in f["error"] for f in failures)
    assert all(f["input"] in err for f in failures)  # no progress bar: stderr is no terminal
    written = outputs(tmp_path / "out")
    assert sorted(written) == ["page000.json", "page001.json", "page002.json"]
    assert [line["text"] for line in json.loads(written["page000.json"])[0]["lines"]] == [KNOWN_TEXT]

    # Mended, the next run reads only the two that failed, and all is well.
    (scans / "garbage.png").write_bytes(whole)
    (scans / "cut.png").unlink()
    assert cli.main(args) == 0
    assert not (tmp_path / "out" / batch.FAILURES_NAME).exists()
    assert sorted(outputs(tmp_path / "out")) == ["garbage.json", "page000.json", "page001.json", "page002.json"]


def test_ray_is_imported_only_with_ray(tmp_path, weights_dir):
    stand_in_pages(tmp_path / "scans", 2)
    code = ("import sys; from tarq import cli; status = cli.main(sys.argv[1:]); "
            "print(status, 'ray' in sys.modules)")
    result = subprocess.run([sys.executable, "-c", code, "batch", "scans", "--out", "out", "--lang", "en",
                             "--weights", weights_dir, "--workers", "2"],
                            cwd=tmp_path, env=child_env(), capture_output=True, text=True, timeout=120)
    assert result.stdout.split() == ["0", "False"], result.stderr
    assert sorted(outputs(tmp_path / "out")) == ["page000.json", "page001.json"]


@pytest.mark.parametrize("argv, words", [
    (["batch", "{scans}", "--out", "{out}", "--lang", "en", "--weights", "{tmp}/nowhere"], "weights directory not found"),
    (["batch", "{tmp}/none/*.png", "--out", "{out}", "--lang", "en", "--weights", "{weights}"], "matches no file"),
    (["batch", "{scans}", "--out", "{scans}/page000.png", "--lang", "en", "--weights", "{weights}"], "must be a folder"),
    (["batch", "{scans}", "--out", "{out}", "--workers", "0", "--weights", "{weights}"], "expected a number >= 1"),
    (["batch", "{scans}", "--weights", "{weights}"], "required: --out"),
    (["batch", "--out", "{out}", "--ray"], "at least one INPUT"),
])
def test_usage_errors_exit_2_before_any_work(tmp_path, capsys, weights_dir, argv, words):
    stand_in_pages(tmp_path / "scans", 1)
    fields = dict(scans=tmp_path / "scans", out=tmp_path / "out", tmp=tmp_path, weights=weights_dir)
    try:
        status = cli.main([arg.format(**fields) for arg in argv])
    except SystemExit as stop:  # argparse's own errors
        status = stop.code
    assert status == 2
    assert words in capsys.readouterr().err
    assert not (tmp_path / "out").exists()


def test_bare_ray_before_the_inputs_takes_no_input_as_its_address(monkeypatch, tmp_path, weights_dir):
    seen = {}
    monkeypatch.setattr(batch, "run", lambda jobs, settings, **options: seen.update(options, jobs=jobs) or batch.Summary())
    stand_in_pages(tmp_path / "scans", 2)
    assert cli.main(["batch", "--ray", str(tmp_path / "scans"), "--out", str(tmp_path / "out"),
                     "--lang", "en", "--weights", weights_dir]) == 0
    assert (seen["ray"], seen["ray_address"], len(seen["jobs"])) == (True, None, 2)
    assert cli.main(["batch", str(tmp_path / "scans"), "--ray", "10.0.0.7:6379", "--out", str(tmp_path / "out"),
                     "--lang", "en", "--weights", weights_dir]) == 0
    assert (seen["ray"], seen["ray_address"]) == (True, "10.0.0.7:6379")


# the signal, sent to every process of the run (as a terminal's Ctrl-C) or to
# `tarq batch` alone (as `kill`), and the exit status it gives
STOPS = [(signal.SIGKILL, True, -signal.SIGKILL), (signal.SIGINT, True, 130),
         (signal.SIGTERM, False, 130), (signal.SIGKILL, False, -signal.SIGKILL)]


@pytest.mark.parametrize("stop, everyone, status", STOPS)
def test_a_stopped_run_leaves_only_whole_outputs_and_resumes(tmp_path, weights_dir, stop, everyone, status):
    scans = tmp_path / "scans"
    stand_in_pages(scans, 120)
    expected = one_page_output(weights_dir, scans / "page000.png")
    command = [sys.executable, "-m", "tarq.cli", "batch", str(scans), "--out", "out", "--lang", "en",
               "--weights", weights_dir, "--workers", "2"]
    # A run started in the background of a shell ignores SIGINT, and so would
    # the child; it gets the default disposition back, as from a terminal.
    child = subprocess.Popen(command, cwd=tmp_path, env=child_env(), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, start_new_session=True,
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        deadline = time.monotonic() + 120
        while len(list((tmp_path / "out").glob("*.json"))) < 5:
            assert child.poll() is None and time.monotonic() < deadline, child.communicate()
            time.sleep(0.02)
        if everyone:
            os.killpg(child.pid, stop)
        else:
            os.kill(child.pid, stop)
        _, err = child.communicate(timeout=60)
        # No worker outlives the run, even one whose driver was killed at once.
        deadline = time.monotonic() + 10
        while _live_processes(group=child.pid) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert _live_processes(group=child.pid) == []
    finally:
        if child.poll() is None or _live_processes(group=child.pid):
            os.killpg(child.pid, signal.SIGKILL)
    assert child.returncode == status, err
    if stop != signal.SIGKILL:
        assert "Traceback" not in err
        assert not list((tmp_path / "out").glob(".*")), "no temporary file is left behind"
    done = outputs(tmp_path / "out")
    assert 5 <= len(done) < 120
    assert all(text == expected for text in done.values()), "a final name only ever holds a whole output"
    written_at = {name: os.stat(tmp_path / "out" / name).st_mtime_ns for name in done}

    resumed = subprocess.run(command, cwd=tmp_path, env=child_env(), capture_output=True, text=True, timeout=240)
    assert resumed.returncode == 0, resumed.stderr
    everything = outputs(tmp_path / "out")
    assert len(everything) == 120 and all(text == expected for text in everything.values())
    assert {name: os.stat(tmp_path / "out" / name).st_mtime_ns for name in done} == written_at  # skipped
    assert not list((tmp_path / "out").glob(".*"))


@pytest.mark.parametrize("backend", ["pool", "ray"])
def test_a_worker_that_dies_is_replaced_and_its_file_read_again(request, tmp_path, weights_dir, backend):
    if backend == "ray":
        request.getfixturevalue("local_ray")
    jobs = batch.plan([str(p) for p in stand_in_pages(tmp_path / "scans", 12)], tmp_path / "out", "json")
    killed = []

    def kill_a_worker(done, total):
        if done and not killed:
            killed.append(_worker_pids(backend)[0])
            os.kill(killed[0], signal.SIGKILL)
            # Until the death is noticed: a pool then refuses the next job
            # the driver hands it, before the driver has seen a job fail.
            while batch._running(killed[0]):
                time.sleep(0.01)
            time.sleep(0.5)

    summary = batch.run(jobs, batch.Settings(weights_dir, lang="en"), workers=2, ray=backend == "ray",
                        progress=kill_a_worker)
    assert killed and (summary.written, summary.failures) == (12, [])
    written = outputs(tmp_path / "out")
    assert len(written) == 12 and set(written.values()) == {one_page_output(weights_dir, jobs[0].source)}


def _processes() -> list[tuple[int, str, int, int]]:
    """(pid, state, parent, process group) of every process."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                fields = Path(f"/proc/{entry}/stat").read_text().rsplit(")", 1)[1].split()
            except OSError:
                continue
            found.append((int(entry), fields[0], int(fields[1]), int(fields[2])))
    return found


def _live_processes(group: int) -> list[int]:
    """The processes of a group that still run (a zombie has ended; whether
    it is reaped is up to the machine's init)."""
    return [pid for pid, state, _, pgid in _processes() if pgid == group and state != "Z"]


def _worker_pids(backend: str) -> list[int]:
    """The workers of this process's batch: children of its children (the
    pool's forkserver, whose command line they keep; Ray's raylet, which
    names them after their actor)."""
    table = _processes()
    children = {pid for pid, _, parent, _ in table if parent == os.getpid()}
    found = []
    for pid, state, parent, _ in table:
        if parent in children and state != "Z":
            try:
                command = Path(f"/proc/{pid}/cmdline").read_bytes()
            except OSError:
                continue
            if (command.startswith(b"ray::Reader") if backend == "ray"
                    else b"multiprocessing.forkserver" in command):
                found.append(pid)
    return found


def test_an_output_is_whole_or_absent_when_writing_fails(tmp_path, monkeypatch):
    target = tmp_path / "deep" / "page.json"
    atomic.write_atomically(target, b"old")
    umask = os.umask(0o022)
    os.umask(umask)
    assert oct(target.stat().st_mode & 0o777) == oct(0o666 & ~umask)

    def fail(descriptor):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(os, "fsync", fail)
    with pytest.raises(OSError, match="No space"):
        atomic.write_atomically(target, b"new and longer")
    assert target.read_text() == "old"
    assert sorted(p.name for p in target.parent.iterdir()) == ["page.json"]


# -- progress -------------------------------------------------------------------

class Terminal:
    def __init__(self, tty: bool) -> None:
        self.tty, self.text = tty, ""

    def isatty(self) -> bool:
        return self.tty

    def write(self, text: str) -> None:
        self.text += text

    def flush(self) -> None:
        pass


@pytest.mark.parametrize("tty", [True, False])
def test_progress_is_drawn_on_a_terminal_only(tty):
    stream = Terminal(tty)
    bar = ProgressBar(stream)
    bar.start -= 10.0  # ten seconds in
    bar(0, 40)
    bar(5, 40)
    bar.last_draw = 0.0
    bar(20, 40)
    bar(40, 40)
    if not tty:
        assert stream.text == ""
        return
    assert "20/40 pages, 2.00 pages/s, 0:10 left" in stream.text
    assert stream.text.endswith("40/40 pages, 4.00 pages/s, 0:00 left\n")
    assert "5/40" not in stream.text  # drawn at most five times a second
