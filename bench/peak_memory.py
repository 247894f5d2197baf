"""Peak memory of a command in a child process, above the interpreter's start.

The child's own ru_maxrss (from os.wait4, so no other child counts) is taken
for the command and for a child that only starts the interpreter and loads
the command's module; the difference is what the command itself added. A
child's ru_maxrss counts what it inherited at fork, so the children are
started by a small launcher process, never by the (large) benchmark itself.
"""

from __future__ import annotations

import contextlib
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile

_RUN_COMMAND = "import sys; from zorvat.cli import main; main(sys.argv[1:])"


# Runs argv[1:] as its child and prints the child's exit code and ru_maxrss (KiB on Linux).
_LAUNCHER = """
import os, subprocess, sys
proc = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL)
_, status, usage = os.wait4(proc.pid, 0)
print(os.waitstatus_to_exitcode(status), usage.ru_maxrss)
"""


def _child_peak_kib(argv: list[str]) -> int:
    done = subprocess.run([sys.executable, "-c", _LAUNCHER, *argv], capture_output=True, text=True, check=True)
    code, peak = map(int, done.stdout.split())
    if code != 0:
        raise RuntimeError(f"{' '.join(argv[3:])} failed ({code}): {done.stderr.strip()}")
    return peak


def start_kib(module: str) -> int:
    """The interpreter with the dispatcher and the command's module loaded."""
    return _child_peak_kib([sys.executable, "-c", f"import zorvat.cli, {module}"])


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
