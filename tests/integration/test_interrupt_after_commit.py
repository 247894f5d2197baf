"""Ctrl+C at random moments around the end of each writer: once a command's
outputs are in place it ends as done, status 0, never "interrupted" (C60); a
command's several outputs are all written or none (the analysis document and
its PLAN.md, C61); a Ctrl+C is "interrupted" or nothing, never a program error
(C62). The moments are drawn from a printed seed that ZORVAT_TEST_SEED replays."""

from __future__ import annotations

import os
import random
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest
import yaml

from helpers.recordings import call, make_session

# As a shell starts a foreground command: SIGINT's default action (C39).
FOREGROUND = "import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); os.execv(sys.argv[1], sys.argv[1:])"
SIGNALS = int(os.environ.get("ZORVAT_COMMIT_SIGNALS", "14"))


@pytest.fixture(scope="module")
def work(tmp_path_factory) -> Path:
    root = tmp_path_factory.mktemp("commit")
    project = root / "api_tests"
    for m in range(20):
        folder = project / f"m{m}" / "testdata"
        folder.mkdir(parents=True)
        cases = [{"case_id": i, "desc": f"case {i}", "test_type": "positive", "params": {"a": i, "name": f"名称{i}"},
                  "expected": {"status_code": 200}} for i in range(300)]
        (folder / "s.yaml").write_text(yaml.safe_dump(cases, allow_unicode=True), encoding="utf-8")
    (project / "env.yaml").write_text("base_url: http://h\n", encoding="utf-8")
    login = call("POST", "/api/auth/login", request_body={"username": "admin", "password": "pw"},
                 response_body={"code": 0, "data": {"accessToken": "t0k3n"}})
    items = [call("PUT", "/api/items/update", request_headers={"Authorization": "Bearer t0k3n"},
                  request_body={"id": i, "name": f"n{i}", "sort": i},
                  response_body={"code": 0, "data": True}) for i in range(1, 400)]
    make_session(root / "recordings.db", [login, *items], name="baseline")
    (root / "curl.txt").write_text("curl 'http://h/api/x' -H 'Authorization: Bearer " + "a" * 40 + "' "
                                   "-H 'Cookie: SESSION=abc; other=1'\n", encoding="utf-8")
    return root


# name -> (command line, the outputs it writes, relative to the work folder)
SETTINGS = {
    "export": (["export", "--project-dir", "api_tests", "--format", "json", "--output", "out/cases.json"],
               ["out/cases.json"]),
    "convert": (["analyze", "convert", "--db", "recordings.db", "-s", "1", "--call-id", "3", "-o", "out/docs"],
                ["out/docs/items_update_items.json", "out/docs/PLAN.md"]),
    "report": (["analyze", "report", "--db", "recordings.db", "--session-id", "1", "-o", "out/r.html"],
               ["out/r.html"]),
    "auth-import": (["auth-import", "--curl-file", "curl.txt", "--output", "out/env.local.yaml"],
                    ["out/env.local.yaml"]),
}


def _run(work: Path, argv: list[str], delay: float | None) -> tuple[int, str, float]:
    shutil.rmtree(work / "out", ignore_errors=True)
    (work / "out").mkdir()
    child = subprocess.Popen([sys.executable, "-c", FOREGROUND, sys.executable, "-m", "zorvat", *argv], cwd=work,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        # The moments count from the load of the package's core, past the
        # interpreter's own start (a signal there is CPython's, C55).
        deadline = time.monotonic() + 60
        while child.poll() is None and time.monotonic() < deadline and not _core_loaded(child.pid):
            time.sleep(0.002)
        started = time.monotonic()
        if delay is not None:
            time.sleep(delay)
            child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    return child.returncode, err, time.monotonic() - started


def _core_loaded(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/maps", encoding="utf-8", errors="replace") as maps:
            return "libzorvat_core" in maps.read()
    except OSError:
        return True


def _outputs(work: Path, names: list[str]) -> list[bytes | None]:
    return [(work / n).read_bytes() if (work / n).exists() else None for n in names]


def _same(setting: str, got: bytes | None, whole: bytes) -> bool:
    """Whether an output is whole: byte for byte the uninterrupted run's (the
    report's page names the minute it was made: its size and its end)."""
    if got is None:
        return False
    if setting == "report":
        return len(got) == len(whole) and got.endswith(b"</html>\n")
    return got == whole


@pytest.fixture
def rnd():
    seed = int(os.environ.get("ZORVAT_TEST_SEED") or random.SystemRandom().randrange(2**32))
    print(f"random moments from seed {seed} (replay: ZORVAT_TEST_SEED={seed})")
    return random.Random(seed)


@pytest.mark.parametrize("name", SETTINGS)
def test_ctrl_c_around_a_writers_end_never_says_interrupted_after_the_write(work, name, rnd):
    argv, names = SETTINGS[name]
    prog = "zorvat " + " ".join(w for w in argv[:2] if not w.startswith("-"))
    if argv[0] in ("export", "auth-import"):
        prog = "zorvat " + argv[0]
    status, err, took = _run(work, argv, None)
    assert status == 0, err
    whole = _outputs(work, names)
    assert None not in whole
    seen = set()
    for _ in range(SIGNALS):
        delay = rnd.uniform(0, 1.2 * took)
        status, err, _ = _run(work, argv, delay)
        got = _outputs(work, names)
        if status == 130:
            # Stopped: it says so in one line and wrote nothing.
            assert err == f"{prog}: interrupted\n", (delay, err)
            assert got == [None] * len(names), (delay, "interrupted, yet wrote", [g is not None for g in got])
        elif status == -signal.SIGINT:
            # Ended by the signal before the package's first line ran (the
            # interpreter's own start, C55): nothing of ours ran.
            assert got == [None] * len(names), delay
        else:
            # Done (the signal came after its outputs were in place, or after it ended):
            # every output whole, nothing said of an interruption or an error.
            assert status == 0, (delay, status, err)
            assert "interrupted" not in err and "error" not in err and "Traceback" not in err, (delay, err)
            assert [_same(name, g, w) for g, w in zip(got, whole)] == [True] * len(names), delay
        seen.add(status)
