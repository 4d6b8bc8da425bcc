"""Writing a file that is never seen half written.

``write_atomically(path, data)`` writes ``data`` to a new temporary file in
``path``'s own folder (made when missing), syncs it to disk, renames it onto
``path`` and syncs the folder:

- after it returns, ``path`` holds ``data`` and keeps it through a power cut;
  it is a new file with the permissions a plain ``open()`` gives (the
  umask's), whatever ``path`` was before;
- after it raises (any exception, KeyboardInterrupt included), no temporary
  of its own is left and ``path`` is as it was; only when the closing sync
  of the folder fails does ``path`` already hold ``data``, which a power cut
  may then undo;
- after the process is killed, ``path`` is as it was or holds all of
  ``data``, and a temporary may be left beside it.

Temporaries are named by ``temporary_path`` alone, so that
``remove_leftovers(path)`` finds every one a killed writer left for ``path``
and no other file. Callers that stage several files before moving them in
together name them with ``temporary_path`` too.
"""

from __future__ import annotations

import glob
import os
import secrets
from pathlib import Path

SUFFIX = ".part"
_RANDOM_BYTES = 8  # 16 hex digits: a clash is left for "x" to catch, not expected


def _prefix(path: Path) -> str:
    return f".{path.name}."


def temporary_path(path: Path) -> Path:
    """A new name for a temporary file that will become `path`:
    ``.NAME.<16 hex digits>.part`` in its folder (hidden, so a listing of
    finished files passes it over). Nothing is created: the caller opens it
    with "x", which never takes over another file and gives the umask's
    permissions rather than mkstemp's 0600. Knowing the name before the file
    exists means an interrupt landing anywhere, even inside that open(),
    leaves the caller a name to remove."""
    return path.parent / f"{_prefix(path)}{secrets.token_hex(_RANDOM_BYTES)}{SUFFIX}"


def remove_leftovers(path: Path) -> None:
    """Removes the temporaries that killed writers left for `path`. Only for
    a path that no one is writing at the time: it would take a live writer's
    temporary from under it."""
    # The random part is matched digit by digit: a looser "*" would also take
    # the temporaries of a neighbour named NAME.something.
    pattern = glob.escape(str(path.parent / _prefix(path))) + "[0-9a-f]" * (2 * _RANDOM_BYTES) + SUFFIX
    for leftover in glob.glob(pattern):
        try:
            os.unlink(leftover)
        except OSError:
            pass  # gone already, or not ours to remove: a leftover is only clutter


def write_atomically(path: Path, data: bytes) -> None:
    """Writes `data` to `path`, whole or not at all (see the module's
    contract)."""
    path.parent.mkdir(parents=True, exist_ok=True)
    temporary = temporary_path(path)
    try:
        with open(temporary, "xb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temporary, path)
    except FileExistsError:
        raise  # only "x" raises it: the name is another file's, which stays
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise
    folder = os.open(path.parent, os.O_RDONLY)
    try:
        os.fsync(folder)  # the rename itself survives a power cut
    finally:
        os.close(folder)
