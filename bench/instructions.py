"""Instructions a piece of work costs, counted by callgrind in a child process.

On a shared, busy machine wall time moves with the neighbours' load; the
instructions a program runs do not. Each figure is the instructions of a child
that runs `setup` and then `work`, less those of a child that runs `setup`
alone (the interpreter's start, the imports, opening files), so it is the
work's own count. Both children run with the same hash seed.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys

_COLLECTED = re.compile(r"Collected\s*:\s*(\d+)")


def available() -> bool:
    return shutil.which("valgrind") is not None


def _count(code: str) -> int:
    done = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", sys.executable, "-c", code],
        capture_output=True, text=True, env=dict(os.environ, PYTHONHASHSEED="0"), timeout=3600)
    if done.returncode != 0:
        raise RuntimeError(f"the counted child failed ({done.returncode}): {done.stderr[-2000:]}")
    found = _COLLECTED.findall(done.stderr)
    if not found:
        raise RuntimeError("callgrind printed no count: " + done.stderr[-2000:])
    return int(found[-1])


def count(setup: str, work: str) -> int:
    """Instructions of `work` run after `setup` (both Python source)."""
    return _count(setup + "\n" + work) - _count(setup)
