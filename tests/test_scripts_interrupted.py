"""A Ctrl+C during the README's set-up or test command: the terminal's SIGINT
reaches the whole foreground group (the script, pip, the build, pytest), and
the script ends with one line that says it was interrupted and status 130,
never as a failed step with its log (C65). The pip and pytest here are stand-ins
that wait until the signal comes (pytest ends an interrupted run with 2)."""

from __future__ import annotations

import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[1]

# As a shell starts a foreground command: SIGINT's default action (C39).
FOREGROUND = "import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); os.execvp(sys.argv[1], sys.argv[1:])"

# pip and pytest that say they started and wait (bounded) for the signal.
WAITER = r"""
import signal, sys, time
# pip's line that the set-up shows (it shows none of pip's others).
print("Collecting zorvat" if sys.argv[1] == "pip" else "pytest started", flush=True)
try:
    time.sleep(60)
except KeyboardInterrupt:
    print("!!! KeyboardInterrupt !!!", flush=True)
    sys.exit(2 if sys.argv[1] == "pytest" else 130)
"""


def shim(folder: Path, name: str, text: str) -> None:
    path = folder / name
    path.write_text("#!/bin/sh\n" + text, encoding="utf-8")
    path.chmod(0o755)


@pytest.fixture
def clone(tmp_path) -> Path:
    top = tmp_path / "clone"
    (top / "scripts").mkdir(parents=True)
    for name in ("python-env.sh", "setup.sh", "test.sh"):
        shutil.copy(REPO / "scripts" / name, top / "scripts" / name)
    shutil.copy(REPO / "pyproject.toml", top / "pyproject.toml")
    for folder in ("cmake", "src", "bindings", "python"):
        (top / folder).mkdir()
    for name in ("CMakeLists.txt", "README.md"):
        (top / name).touch()
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (tmp_path / "waiter.py").write_text(WAITER, encoding="utf-8")
    waiter = f'"{sys.executable}" "{tmp_path / "waiter.py"}"'
    # The interpreter: its pip waits for the signal when the marker file says
    # so (the build), and returns at once otherwise; its pytest always waits.
    shim(bin_dir, "py",
         f'if [ "$1 $2" = "-m pip" ]; then [ -e "{tmp_path / "pip-waits"}" ] || exit 0; exec {waiter} pip; fi\n'
         f'if [ "$1 $2" = "-m pytest" ]; then exec {waiter} pytest; fi\n'
         f'case "${{2:-}}" in *_source_id*) exit 0;; esac\n'
         f'exec "{sys.executable}" "$@"\n')
    shim(bin_dir, "dpkg-query", 'echo "install ok installed"\n')
    shim(bin_dir, "clang", "echo \"Debian clang version 14.0.6\"\n")
    return top


def interrupt(clone: Path, script: str, started: str) -> tuple[int, str, str]:
    """Runs `script` in a process group of its own, sends SIGINT to the group
    once `started` is printed (a terminal's Ctrl+C), and returns the status and
    output."""
    env = {k: v for k, v in os.environ.items() if k not in ("VIRTUAL_ENV", "PYTHONHOME")}
    # The test command keeps its temporary folder when interrupted: in the
    # test's own folder, not in the suite's, which must be empty at its end.
    scratch = clone.parent / "tmp"
    scratch.mkdir(exist_ok=True)
    env.update(PYTHON="py", PATH=f"{clone.parent / 'bin'}:/usr/sbin:/usr/bin:/sbin:/bin", TMPDIR=str(scratch))
    child = subprocess.Popen([sys.executable, "-c", FOREGROUND, "bash", script], cwd=clone, env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out = ""
        deadline = time.monotonic() + 120
        while started not in out:
            line = child.stdout.readline()
            assert line and time.monotonic() < deadline, f"never started: {out}{child.stderr.read()}"
            out += line
        os.killpg(child.pid, signal.SIGINT)
        rest, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
    return child.returncode, out + rest, err


@pytest.mark.parametrize("script, started, say", [
    pytest.param("scripts/setup.sh", "Collecting zorvat", "setup", id="build"),
    pytest.param("scripts/test.sh", "pytest started", "test", id="test command, in the suite"),
    pytest.param("scripts/test.sh", "Collecting zorvat", "test", id="test command, in its set-up"),
])
def test_ctrl_c_ends_the_script_with_one_line_and_status_130(clone, script, started, say):
    if started.startswith("Collecting"):
        (clone.parent / "pip-waits").touch()
    status, out, err = interrupt(clone, script, started)
    assert status == 130, (out, err)
    lines = err.splitlines()
    assert lines[-1].startswith(f"{say}: interrupted"), err
    assert [line for line in lines if "interrupted" in line or "failed" in line] == [lines[-1]], err
