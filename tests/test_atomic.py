"""`tarq.atomic`: a write that fails or is interrupted at any step leaves the
folder as it was; a killed writer's temporary is swept and nothing beside
it; "x" never takes over a file that holds the temporary's name; the written
file's permissions are the umask's."""

from __future__ import annotations

import builtins
import errno
import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from tarq import atomic


def folder_state(folder: Path) -> dict:
    """Every entry of `folder`: a file's bytes, a folder's entries."""
    return {p.name: p.read_bytes() if p.is_file() else sorted(os.listdir(p)) for p in folder.iterdir()}


def interrupt_inside_open(monkeypatch):
    def open_then_interrupt(file, mode):
        builtins.open(file, mode).close()  # created, and then the signal lands
        raise KeyboardInterrupt

    monkeypatch.setattr(atomic, "open", open_then_interrupt, raising=False)


def disk_full_midway(monkeypatch):
    class HalfWritten:
        def __init__(self, file, mode):
            self.file = builtins.open(file, mode)

        def __enter__(self):
            return self

        def __exit__(self, *_):
            self.file.close()

        def write(self, data):
            self.file.write(data[:len(data) // 2])
            self.file.flush()
            raise OSError(errno.ENOSPC, "No space left on device")

    monkeypatch.setattr(atomic, "open", HalfWritten, raising=False)


def interrupt_while_syncing(monkeypatch):
    def interrupt(_descriptor):
        raise KeyboardInterrupt

    monkeypatch.setattr(os, "fsync", interrupt)


# how the write goes wrong, what it raises, and whether `page.json` holds
# "old" before (False: absent, "folder": a folder holding a file, which
# os.replace refuses to take over)
FAILURES = [
    (interrupt_inside_open, KeyboardInterrupt, True),
    (interrupt_inside_open, KeyboardInterrupt, False),
    (disk_full_midway, OSError, True),
    (disk_full_midway, OSError, False),
    (interrupt_while_syncing, KeyboardInterrupt, True),
    (None, IsADirectoryError, "folder"),
]


@pytest.mark.parametrize("fail, raised, before", FAILURES)
def test_a_failed_write_leaves_the_folder_as_it_was(tmp_path, monkeypatch, fail, raised, before):
    target = tmp_path / "page.json"
    if before == "folder":
        target.mkdir()
        (target / "inside").write_bytes(b"kept")
    elif before:
        target.write_bytes(b"old")
    was = folder_state(tmp_path)
    if fail:
        fail(monkeypatch)
    with pytest.raises(raised):
        atomic.write_atomically(target, b"new and longer than the old")
    assert folder_state(tmp_path) == was


KILLED_WRITER = """
import os, signal, sys
from pathlib import Path
from tarq import atomic

os.fsync = lambda _descriptor: os.kill(os.getpid(), signal.SIGKILL)
atomic.write_atomically(Path(sys.argv[1]), b"new")
"""


def test_a_killed_writers_temporary_is_swept_and_nothing_beside_it(tmp_path):
    # A name that is a glob pattern, and neighbours that a loose pattern (or
    # an unescaped one) would take for its temporaries.
    target = tmp_path / "[ab].json"
    target.write_bytes(b"old")
    neighbours = [".a.json.0123456789abcdef.part", ".[ab].jsonl.0123456789abcdef.part",
                  ".[ab].json.0.json.0123456789abcdef.part", ".[ab].json.0123456789abcdef.tmp"]
    for name in neighbours:
        (tmp_path / name).write_bytes(b"someone else's")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, sys.path)))
    killed = subprocess.run([sys.executable, "-c", KILLED_WRITER, str(target)], env=env, timeout=60,
                            capture_output=True, text=True)
    assert killed.returncode == -signal.SIGKILL, killed.stderr
    assert target.read_bytes() == b"old"
    leftovers = set(os.listdir(tmp_path)) - {target.name, *neighbours}
    assert len(leftovers) == 1 and (tmp_path / leftovers.pop()).read_bytes() == b"new"

    atomic.remove_leftovers(target)
    assert sorted(os.listdir(tmp_path)) == sorted([target.name, *neighbours])


def test_a_file_that_holds_the_temporarys_name_is_neither_taken_over_nor_removed(tmp_path, monkeypatch):
    target = tmp_path / "page.json"
    monkeypatch.setattr(atomic.secrets, "token_hex", lambda _bytes: "0" * 16)
    stray = atomic.temporary_path(target)
    stray.write_bytes(b"someone else's")
    with pytest.raises(FileExistsError):
        atomic.write_atomically(target, b"new")
    assert folder_state(tmp_path) == {stray.name: b"someone else's"}


def test_the_written_file_has_the_umasks_permissions_not_the_old_files(tmp_path):
    target = tmp_path / "page.json"
    target.write_bytes(b"old")
    target.chmod(0o604)
    umask = os.umask(0o027)
    try:
        atomic.write_atomically(target, b"new")
    finally:
        os.umask(umask)
    assert (oct(target.stat().st_mode & 0o777), target.read_bytes()) == (oct(0o640), b"new")
