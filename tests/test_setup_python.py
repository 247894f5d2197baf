"""Which interpreter the set-up installs into and the test command uses
(scripts/python-env.sh): the distribution's externally managed python3 gets the
clone's own environment, anything else is used as it is.

The README's set-up, main job and first project on such a Python (a full build:
minutes) are scripts/check_stock_python.sh, which CI runs; with --suite it also
runs the test command there (the whole suite), by hand."""

from __future__ import annotations

import glob
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[1]


def _managed(python: str) -> bool:
    """Whether pip refuses to install into `python` (PEP 668)."""
    probe = subprocess.run([python, "-c", "import os, sys, sysconfig; sys.exit(0 if sys.prefix == sys.base_prefix"
                            " and os.path.isfile(os.path.join(sysconfig.get_path('stdlib'), 'EXTERNALLY-MANAGED'))"
                            " else 1)"], capture_output=True)
    return probe.returncode == 0


MANAGED = [os.path.realpath(p) for p in sorted(glob.glob("/usr/bin/python3*"))
           if re.fullmatch(r"python3(\.\d+)?", os.path.basename(p)) and _managed(p)]
# This interpreter's base, or (when that is a distribution's own, as in the
# clone's environment on a stock machine) this one, which pip never refuses.
PLAIN = next(p for p in (os.path.join(sys.base_prefix, "bin", "python3"), sys.executable)
             if os.path.isfile(p) and not _managed(p))


def shim(folder: Path, name: str, text: str) -> None:
    path = folder / name
    path.write_text("#!/bin/sh\n" + text, encoding="utf-8")
    path.chmod(0o755)


@pytest.fixture
def clone(tmp_path) -> Path:
    """A clone's top folder with the scripts that choose the interpreter, and a
    folder for the commands the shell finds first."""
    top = tmp_path / "clone"
    (top / "scripts").mkdir(parents=True)
    for name in ("python-env.sh", "activate"):
        shutil.copy(REPO / "scripts" / name, top / "scripts" / name)
    (tmp_path / "bin").mkdir()
    return top


def shell(clone: Path, script: str, *, python3: str, **extra: str) -> subprocess.CompletedProcess:
    bin_dir = clone.parent / "bin"
    shim(bin_dir, "python3", f'exec "{python3}" "$@"\n')
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHON", "VIRTUAL_ENV", "PYTHONHOME")}
    env.update(PATH=f"{bin_dir}:/usr/sbin:/usr/bin:/sbin:/bin", **extra)
    return subprocess.run(["bash", "-euo", "pipefail", "-c", ". scripts/python-env.sh\n" + script], cwd=clone,
                          env=env, capture_output=True, text=True, timeout=240)


def test_a_plain_python3_is_used_as_it_is(clone):
    done = shell(clone, "zorvat_python --make", python3=PLAIN)
    assert (done.returncode, done.stdout, done.stderr) == (0, "python3\n", "")
    assert not (clone / ".venv").exists()
    # The README's activation line does nothing then.
    done = shell(clone, ". scripts/activate; command -v python3", python3=PLAIN)
    assert done.stdout == f"{clone.parent / 'bin' / 'python3'}\n"


@pytest.mark.parametrize("setting", ["VIRTUAL_ENV", "PYTHON"])
def test_an_active_environment_or_a_chosen_python_is_used_as_it_is(clone, setting):
    chosen = MANAGED[0] if MANAGED else PLAIN
    done = shell(clone, "zorvat_python --make", python3=chosen, **{setting: str(clone.parent / "own")})
    assert done.returncode == 0, done.stderr
    assert done.stdout == ("python3\n" if setting == "VIRTUAL_ENV" else f"{clone.parent / 'own'}\n")
    assert not (clone / ".venv").exists()


@pytest.mark.skipif(not MANAGED, reason="no externally managed python3 (a distribution's own) on this machine")
def test_an_externally_managed_python3_gets_the_clones_own_environment(clone):
    """Made once, with the distribution's venv package installed when venv cannot
    work yet, then used by the set-up, the test command and the README's activation."""
    bin_dir = clone.parent / "bin"
    installed = clone.parent / "venv-package-installed"
    managed = clone.parent / "managed-python3"
    # A python3 whose venv fails the way Debian's does without python3.X-venv,
    # until apt-get (here a stand-in, through sudo when not root) installs it.
    shim(bin_dir, "apt-get", f'echo "$*" >> "{clone.parent / "apt.log"}"\ntouch "{installed}"\n')
    shim(bin_dir, "sudo", 'exec "$@"\n')
    shim(clone.parent, "managed-python3",
         f'if [ "$1 $2" = "-m venv" ] && [ ! -e "{installed}" ]; then\n'
         '  echo "The virtual environment was not created successfully because ensurepip is not available." >&2\n'
         '  exit 1\nfi\n'
         f'exec "{MANAGED[0]}" "$@"\n')
    venv_python = f"{clone / '.venv' / 'bin' / 'python'}\n"

    done = shell(clone, "zorvat_python --make", python3=str(managed))
    assert (done.returncode, done.stdout) == (0, venv_python), done.stderr
    version = "%d.%d" % tuple(int(n) for n in subprocess.run(
        [MANAGED[0], "-c", "import sys; print(*sys.version_info[:2])"], capture_output=True, text=True).stdout.split())
    assert (clone.parent / "apt.log").read_text() == f"install -y --no-install-recommends python{version}-venv\n"
    inside = subprocess.run([str(clone / ".venv" / "bin" / "python"), "-c",
                             "import sys; print(sys.prefix != sys.base_prefix)"], capture_output=True, text=True)
    assert inside.stdout == "True\n"
    assert subprocess.run([str(clone / ".venv" / "bin" / "python"), "-m", "pip", "--version"],
                          capture_output=True).returncode == 0
    made = (clone / ".venv" / "pyvenv.cfg").stat()

    # Again (a second set-up), and the test command's choice: the same environment, not made again.
    done = shell(clone, "zorvat_python --make; zorvat_python", python3=str(managed))
    assert (done.returncode, done.stdout) == (0, venv_python * 2), done.stderr
    assert (clone / ".venv" / "pyvenv.cfg").stat().st_ino == made.st_ino
    assert (clone.parent / "apt.log").read_text().count("\n") == 1
    # The README's activation puts it first; an environment already active keeps it as it is.
    done = shell(clone, ". scripts/activate; command -v python3; echo $VIRTUAL_ENV", python3=str(managed))
    assert done.stdout == f"{clone / '.venv' / 'bin' / 'python3'}\n{clone / '.venv'}\n"
    done = shell(clone, ". scripts/activate; echo $VIRTUAL_ENV", python3=str(managed), VIRTUAL_ENV="/elsewhere")
    assert done.stdout == "/elsewhere\n"



PIP_OUTPUT = """\
Using pip 23.2.1 from /venv/lib/python3.11/site-packages/pip (python 3.11)
WARNING: Location 'file:///opt/simple/pyyaml/' is ignored: it is neither a file nor a directory.
Processing /clone
  Installing build dependencies: started
  Collecting scikit-build-core>=0.10
  Installing build dependencies: finished with status 'done'
Collecting PyYAML>=6.0 (from zorvat==0.1.0)
Building wheels for collected packages: zorvat
  Running command Building wheel for zorvat (pyproject.toml)
  *** Configuring CMake...
  -- Found CURL: /usr/lib/x86_64-linux-gnu/libcurl.so (found version "7.88.1")
  *** Building project with Ninja...
  [1/182] Building CXX object CMakeFiles/zorvat_core.dir/src/zorvat/analyzer/quorley/assets.cpp.o
  [2/182] Linking CXX shared module modules/zorvat/recorder/db.cpython-311-x86_64-linux-gnu.so
"""


@pytest.mark.parametrize("status", [0, 3])
def test_pip_shows_its_steps_and_the_build_progress_and_ends_with_pips_status(clone, status):
    """A build of minutes is seen to move (one line per compile), the noise stays in
    the log, and a failed pip fails the set-up with the log's last lines."""
    failure = "  src/zorvat/a.cpp:3:1: error: expected ';'\n" if status else ""
    (clone.parent / "pip-output").write_text(PIP_OUTPUT + failure, encoding="utf-8")
    shim(clone.parent / "bin", "fakepip", f'cat "{clone.parent / "pip-output"}"\nexit {status}\n')
    done = shell(clone, "zorvat_pip fakepip .", python3=PLAIN)
    assert done.returncode == status
    shown = [
        "setup:   Collecting PyYAML>=6.0 (from zorvat==0.1.0)",
        "setup:   Building wheels for collected packages: zorvat",
        "setup:   Configuring CMake...",
        "setup:   Building project with Ninja...",
        "setup:   [1/182] compiling src/zorvat/analyzer/quorley/assets.cpp",
        "setup:   [2/182] Linking CXX shared module modules/zorvat/recorder/db.cpython-311-x86_64-linux-gnu.so",
    ] + ([f"setup:   {failure.rstrip()}"] if status else [])
    assert done.stdout.splitlines() == shown
    log = (clone / "build" / "setup.log").read_text(encoding="utf-8")
    assert PIP_OUTPUT + failure in log
    if status:
        assert done.stderr.startswith(f"setup: pip install failed (status {status}); its last lines")
        assert done.stderr.rstrip().endswith(failure.rstrip()) and "WARNING: Location" not in done.stderr
    else:
        assert done.stderr == ""


def test_the_build_progress_reaches_a_pipe_line_by_line(clone):
    """Each progress line is on the screen when the build writes it, also
    through Debian's default awk (mawk), which reads a pipe in blocks. The fake
    build writes its next line only once the reader has acknowledged the one
    before (a file the test makes): a filter that holds lines back never
    passes the first on, and the reader waits for it in vain. Files, not a
    named pipe: a shell whose open of the pipe was cut short by a signal ran
    ahead without the acknowledgement, and the test's own open of the pipe
    then waited for a reader that had ended."""
    import queue
    import signal
    import threading

    acks = clone.parent / "acks"
    acks.mkdir()
    # The build's own wait is bounded too, so that nothing outlives the test.
    lines = "".join(f'echo "  [{n}/3] Building CXX object CMakeFiles/m.dir/src/f{n}.cpp.o"\n'
                    f'i=0; while [ ! -e "{acks}/{n}" ]; do i=$((i+1)); [ $i -le 3000 ] || exit 9; sleep 0.1; done\n'
                    for n in (1, 2, 3))
    shim(clone.parent / "bin", "steppip", lines)
    bin_dir = clone.parent / "bin"
    shim(bin_dir, "python3", f'exec "{PLAIN}" "$@"\n')
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHON", "VIRTUAL_ENV", "PYTHONHOME")}
    env["PATH"] = f"{bin_dir}:/usr/sbin:/usr/bin:/sbin:/bin"
    child = subprocess.Popen(["bash", "-euo", "pipefail", "-c", ". scripts/python-env.sh\nzorvat_pip steppip ."],
                             cwd=clone, env=env, stdout=subprocess.PIPE, text=True, start_new_session=True)
    seen: queue.Queue = queue.Queue()
    threading.Thread(target=lambda: [seen.put(line) for line in child.stdout], daemon=True).start()
    got = []
    try:
        for n in (1, 2, 3):
            # Not a time the property needs: only how long a held line is
            # waited for before the test says so instead of hanging.
            try:
                got.append(seen.get(timeout=120))
            except queue.Empty:
                pytest.fail(f"line {n} of the build never reached the pipe while the build waited for it; got {got}")
            (acks / str(n)).touch()  # the build's next line may come now
        assert child.wait(timeout=120) == 0
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait(timeout=60)
        child.stdout.close()
    assert got == [f"setup:   [{n}/3] compiling src/f{n}.cpp\n" for n in (1, 2, 3)]


@pytest.fixture
def recording_pip(clone):
    """The set-up's scripts in the clone, a python whose pip only notes its
    arguments, and every Debian package present."""
    shutil.copy(REPO / "pyproject.toml", clone / "pyproject.toml")
    shutil.copy(REPO / "scripts" / "setup.sh", clone / "scripts" / "setup.sh")
    calls = clone.parent / "pip-calls"
    # The source id of "the installed Zorvat" is the file installed-id, when there is one.
    shim(clone.parent / "bin", "recording-python",
         f'if [ "$1 $2" = "-m pip" ]; then shift 2; echo "$*" >> "{calls}"; exit 0; fi\n'
         f'case "${{2:-}}" in *_source_id*) cat "{clone.parent / "installed-id"}" 2>/dev/null; exit 0;; esac\n'
         f'exec "{PLAIN}" "$@"\n')
    shim(clone.parent / "bin", "dpkg-query", 'echo "install ok installed"\n')
    return calls


def test_the_set_up_installs_no_test_tools_and_the_test_command_adds_the_test_extra(clone, recording_pip):
    """A generated project's pytest runs in the environment the set-up made: it
    gets Zorvat alone. The test command adds pyproject's test extra by name
    (Zorvat is not built again); the developer's install keeps it."""
    import tomllib

    test_extra = tomllib.loads((REPO / "pyproject.toml").read_text(encoding="utf-8"))[
        "project"]["optional-dependencies"]["test"]
    done = shell(clone, "PYTHON=recording-python scripts/setup.sh", python3=PLAIN)
    assert done.returncode == 0, done.stderr
    [install] = recording_pip.read_text().splitlines()
    # --config-settings, never its short form -C: the pip of Debian 12's own
    # python3 (23.0.1, in the .venv it makes) knows no -C.
    assert re.fullmatch(r"install -v \. --config-settings=cmake\.define\.ZORVAT_SOURCE_ID=[0-9a-f]{64}", install)
    assert [line.split("]")[0] for line in done.stdout.splitlines() if line.startswith("setup: [")] == [
        "setup: [1/3", "setup: [2/3", "setup: [3/3"]

    recording_pip.unlink()
    done = shell(clone, "zorvat_test_tools recording-python", python3=PLAIN)
    assert done.returncode == 0, done.stderr
    assert recording_pip.read_text().splitlines() == ["install -v " + " ".join(test_extra)]

    recording_pip.unlink()
    done = shell(clone, "PYTHON=recording-python scripts/setup.sh --dev", python3=PLAIN)
    assert done.returncode == 0, done.stderr
    dev_calls = recording_pip.read_text().splitlines()
    assert not [a for c in dev_calls for a in c.split() if re.match(r"-C", a)], dev_calls
    assert [c.split(" --config-settings")[0] for c in dev_calls] == [
        "install -v scikit-build-core>=0.10 nanobind>=2.4 ninja cmake",
        "install -v --no-build-isolation -e .[test]"]


# Every input of the source stamp, as a file of the clone and a change to it.
# "debian-versions" is what dpkg-query reports for the build's packages.
STAMP_INPUTS = {
    "build file CMakeLists.txt": "CMakeLists.txt",
    "build file pyproject.toml": "pyproject.toml",
    "build file under cmake/": "cmake/gen.py",
    "core under src/": "src/zorvat/a.cpp",
    "binding under bindings/": "bindings/zorvat/a.cpp",
    "package file under python/": "python/zorvat/__init__.py",
    "README.md": "README.md",
    "a Debian package's version": "../debian-versions",
}


def _stamp_clone(clone: Path) -> None:
    for rel in STAMP_INPUTS.values():
        path = clone / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        if rel != "pyproject.toml":  # the fixture's copy is the real one
            path.write_text("one\n", encoding="utf-8")
    (clone.parent / "debian-versions").write_text("libsqlite3-dev 3.40.1-2\n", encoding="ascii")
    shim(clone.parent / "bin", "dpkg-query",
         f'case "$*" in *Version*) cat "{clone.parent / "debian-versions"}";; '
         '*) echo "install ok installed";; esac\n')


def _built_source_id(clone: Path, calls: Path) -> str | None:
    """Runs the set-up; the source id pip was asked to build, None when it built nothing."""
    if calls.exists():
        calls.unlink()
    done = shell(clone, "PYTHON=recording-python scripts/setup.sh", python3=PLAIN)
    assert done.returncode == 0, done.stderr
    if not calls.exists():
        return None
    return calls.read_text().split("ZORVAT_SOURCE_ID=")[1].strip()


def test_a_second_set_up_of_the_same_source_builds_nothing(clone, recording_pip):
    """The test command runs the set-up again right after it: the package the
    first one built from this source is kept."""
    _stamp_clone(clone)
    source_id = _built_source_id(clone, recording_pip)
    assert source_id
    # What the build installs (CMakeLists.txt writes it into the package).
    (clone.parent / "installed-id").write_text(source_id + "\n", encoding="ascii")
    recording_pip.unlink()
    done = shell(clone, "PYTHON=recording-python scripts/setup.sh", python3=PLAIN)
    assert done.returncode == 0, done.stderr
    assert not recording_pip.exists()
    assert f"setup: [3/3] Zorvat is installed from this very source already (source {source_id[:12]}); " \
           "nothing to build" in done.stdout.splitlines()
    # Bytecode is no source.
    (clone / "python/zorvat/__pycache__").mkdir()
    (clone / "python/zorvat/__pycache__/x.cpython-311.pyc").write_bytes(b"\0")
    assert _built_source_id(clone, recording_pip) is None


@pytest.mark.parametrize("rel", list(STAMP_INPUTS.values()), ids=list(STAMP_INPUTS))
def test_a_change_to_any_input_of_the_stamp_builds_again(clone, recording_pip, rel):
    """The test command must never test a stale install: a change to any input
    of the wheel (or to the Debian packages it is built against) builds."""
    _stamp_clone(clone)
    source_id = _built_source_id(clone, recording_pip)
    (clone.parent / "installed-id").write_text(source_id + "\n", encoding="ascii")
    assert _built_source_id(clone, recording_pip) is None
    if rel.endswith("debian-versions"):
        (clone / rel).write_text("libsqlite3-dev 3.40.1-2+deb12u1\n", encoding="ascii")
    else:
        with open(clone / rel, "a", encoding="utf-8") as f:
            f.write("two\n")
    rebuilt = _built_source_id(clone, recording_pip)
    assert rebuilt and rebuilt != source_id
