"""Peak memory of a command in a child process, above the interpreter's start.

The child's own ru_maxrss is taken for the command and for a child that only
starts the interpreter and loads the command's module; the difference is what
the command itself added. The child reports it itself at its very end
(getrusage(RUSAGE_SELF) from its first exit handler): the usage os.wait4 gives
also counts the child's own children, such as the build an editable install
runs at import, which would raise the start figure and hide the command's
peak. A process's ru_maxrss counts what it had before exec, so the children
are started by a small launcher process, never by the (large) benchmark itself.
"""

from __future__ import annotations

import contextlib
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile

# The first exit handler registered runs last: it writes the process's own peak
# (KiB on Linux) to the file the launcher names.
_REPORT_PEAK = ("import atexit, os, resource; atexit.register(lambda: open(os.environ['BENCH_PEAK_FILE'], 'w')"
                ".write(str(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)))")
_RUN_COMMAND = _REPORT_PEAK + "; import sys; from zorvat.cli import main; main(sys.argv[1:])"


# Runs argv[1:] as its child and prints the child's exit code and its own peak.
_LAUNCHER = """
import os, subprocess, sys, tempfile
fd, path = tempfile.mkstemp(prefix="bench-peak-")
os.close(fd)
try:
    code = subprocess.call(sys.argv[1:], stdout=subprocess.DEVNULL, env=dict(os.environ, BENCH_PEAK_FILE=path))
    with open(path) as f:
        print(code, f.read() or -1)
finally:
    os.remove(path)
"""


def _child_peak_kib(argv: list[str]) -> int:
    done = subprocess.run([sys.executable, "-c", _LAUNCHER, *argv], capture_output=True, text=True, check=True)
    code, peak = map(int, done.stdout.split())
    if code != 0:
        raise RuntimeError(f"{' '.join(argv[3:])} failed ({code}): {done.stderr.strip()}")
    return peak


def start_kib(module: str) -> int:
    """The interpreter with the dispatcher and the command's module loaded."""
    return _child_peak_kib([sys.executable, "-c", f"{_REPORT_PEAK}; import zorvat.cli, {module}"])


def command_kib(words: list[str]) -> int:
    """Peak of `zorvat WORDS...` run in a child."""
    return _child_peak_kib([sys.executable, "-c", _RUN_COMMAND, *words])


def mib(kib: float) -> float:
    return kib / 1024.0


def rows_bytes(path: str, *session_ids: int) -> int:
    """The bytes the call rows of the sessions hold (every column's stored length)."""
    with sqlite3.connect(path) as conn:
        cols = [r[1] for r in conn.execute("PRAGMA table_info(api_calls)")]
        total = " + ".join(f"coalesce(length(CAST({c} AS BLOB)), 0)" for c in cols)
        marks = ", ".join("?" * len(session_ids))
        return conn.execute(f"SELECT sum({total}) FROM api_calls WHERE session_id IN ({marks})",
                            session_ids).fetchone()[0]


@contextlib.contextmanager
def bench_folder(keep: str | None, prefix: str):
    """The folder for generated databases: `keep` (made when missing, reused and
    left in place), else a temporary one removed at the end, also on failure."""
    folder = keep or tempfile.mkdtemp(prefix=prefix)
    os.makedirs(folder, exist_ok=True)
    try:
        yield folder
    finally:
        if not keep:
            shutil.rmtree(folder, ignore_errors=True)
