"""Ctrl+C during long core work: the work stops soon, changes nothing, and the
command line ends in one line with status 130."""

import os
import signal
import sqlite3
import subprocess
import sys
import textwrap
import time

import pytest

from zorvat.recorder import db

CALLS = 30000


@pytest.fixture(scope="module")
def big_run(tmp_path_factory):
    """A run session of many calls (its report takes seconds)."""
    path = str(tmp_path_factory.mktemp("interrupts") / "recordings.db")
    conn = db.init_db(path)
    sid = db.create_session(conn, "run-20261214-120000", role="admin")
    body = {"code": 0, "data": {"list": [{"id": k, "name": f"名称{k}"} for k in range(40)]}}
    for seq in range(1, CALLS + 1):
        test_id = f"tests/test_api.py::test_case_{seq // 10}"
        if seq % 10 == 1:
            db.insert_test_outcome(conn, sid, test_id=test_id, outcome="passed", when_phase="call", duration_ms=1.0,
                                   longrepr=None, commit=False)
        db.insert_api_call(conn, sid, seq, method="GET", scheme="https", host="api.example.com",
                           path=f"/admin-api/system/user/{seq}", query_params={}, request_content_type=None,
                           request_headers={}, request_body=None, request_body_text=None, status_code=200,
                           response_body=body, response_body_text=str(body), response_headers={},
                           content_type="application/json", duration_ms=1, test_id=test_id, actor=None)
    conn.commit()
    conn.close()
    return path, sid


def _interrupt(args, sig=signal.SIGINT):
    """Runs a program that prints "ready" just before the long work, and signals
    it a moment later: inside the work however fast the machine is, never in the
    interpreter's start-up."""
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert proc.stdout.readline() == "ready\n"
    time.sleep(0.1)
    sent = time.perf_counter()
    proc.send_signal(sig)
    out, err = proc.communicate(timeout=60)
    return proc.returncode, time.perf_counter() - sent, out, err


API = textwrap.dedent("""
    import signal, sys
    from zorvat.analyzer import quorley
    if sys.argv[4] == "exit":
        signal.signal(signal.SIGTERM, lambda *a: sys.exit(7))
    print("ready", flush=True)
    quorley.generate_report(sys.argv[1], int(sys.argv[2]), output_path=sys.argv[3])
""")


def _links(path):
    with sqlite3.connect(path) as conn:
        return conn.execute("SELECT source_call_id, target_call_id, target_field FROM param_links").fetchall()


# The command line as the console script runs it, with "ready" printed once the
# interpreter has started and the command's module is loaded (a development
# install checks its build at that import, which can outlast the moment).
COMMAND = ("import importlib, sys; from zorvat.cli import main; from zorvat._commands import COMMANDS; "
           "importlib.import_module(COMMANDS[tuple(sys.argv[1:3])][0]); print('ready', flush=True); main(sys.argv[1:])")


@pytest.mark.parametrize("words", [("analyze", "report"), ("analyze", "deps")])
def test_ctrl_c_stops_a_long_command_soon_changing_nothing(big_run, tmp_path, words):
    path, sid = big_run
    out_file = tmp_path / "report.html"
    links = _links(path)
    args = [sys.executable, "-c", COMMAND, *words, "--db", path, "--session-id", str(sid)]
    if words[1] == "report":
        args += ["-o", str(out_file)]
    status, stop, out, err = _interrupt(args)
    assert (status, out, err) == (130, "", f"zorvat {' '.join(words)}: interrupted\n")
    assert stop < 1.0  # the work itself takes seconds; stopping takes ~0.1 s (scripts/interrupt_runs.py)
    assert os.listdir(tmp_path) == []
    assert _links(path) == links


@pytest.mark.parametrize("sig, handler, status, last_line", [
    (signal.SIGINT, "default", -signal.SIGINT, "KeyboardInterrupt"),  # uncaught: CPython ends by SIGINT
    (signal.SIGTERM, "exit", 7, None),
])
def test_the_python_api_acts_on_the_signal_once_the_work_stopped(big_run, tmp_path, sig, handler, status, last_line):
    path, sid = big_run
    out_file = tmp_path / "report.html"
    status_got, stop, out, err = _interrupt([sys.executable, "-c", API, path, str(sid), str(out_file), handler], sig)
    assert out == ""
    assert status_got == status
    if last_line:
        assert err.strip().splitlines()[-1] == last_line
    assert stop < 1.0
    assert os.listdir(tmp_path) == []
