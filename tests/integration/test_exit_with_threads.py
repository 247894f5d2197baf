"""A process whose daemon threads are inside native calls (with the interpreter
lock released) when it ends keeps its own exit status: no abort, no hang."""

import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest
import yaml

from helpers.java_tree import write_tree
from helpers.recordings import call, make_session

TESTS = Path(__file__).resolve().parent.parent
RUNS = 25  # a fault seen in 1 run of 10 shows here with near certainty
TIMEOUT = 60

# Daemon threads loop on released calls of several modules: the case export,
# the Java class index, a store read, and core work writing to the console
# streams (which take the lock back from released work).
WORKERS = """
import os, sys, threading, time
from pathlib import Path
from zorvat import _support
from zorvat.analyzer import hobbart, plinvo
from zorvat.analyzer.backend_enrich import gildrow
from zorvat.recorder import db

work = Path(sys.argv[1])

def export():
    plinvo.format_cases_as_json(work / "api_tests")

def scan():
    gildrow.build_gildrow(work / "java")

def read_store(conn=[]):
    if not conn:
        conn.append(db.init_db(str(work / "recordings.db")))
    db.get_api_calls(conn[0], 1)

def console():
    _support.write_streams("x" * 200 + chr(10), "")

def sessions():
    hobbart.main()

sys.argv = ["zorvat-sessions", "--db", str(work / "recordings.db")]

def loop(step):
    while True:
        step()

def start_workers(steps=(export, scan, read_store, console)):
    for step in steps * 2:
        threading.Thread(target=loop, args=(step,), daemon=True).start()
"""

ENDINGS = {
    "sys.exit(3)": ("sys.exit(3)", 3),
    "falls off the end": ("pass", 0),
}


@pytest.fixture(scope="module")
def work(tmp_path_factory):
    root = tmp_path_factory.mktemp("exit_work")
    suite = root / "api_tests" / "users" / "testdata" / "user_create.yaml"
    suite.parent.mkdir(parents=True)
    cases = [{"case_id": i, "desc": f"case {i}", "test_type": "positive", "params": {"a": i},
              "expected": {"status_code": 200}} for i in range(40)]
    suite.write_text(yaml.safe_dump(cases), encoding="utf-8")
    write_tree(root / "java", {
        f"src/main/java/com/x/C{i}.java": f"package com.x;\npublic class C{i} extends Base {{ int f{i}; }}\n"
        for i in range(60)
    })
    make_session(root / "recordings.db", [call(path=f"/api/items/{i}") for i in range(50)])
    return root


def run_child(script: str, *args: str) -> subprocess.CompletedProcess:
    env = dict(os.environ, PYTHONPATH=str(TESTS))
    try:
        return subprocess.run([sys.executable, "-c", script, *args], stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True, env=env, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        pytest.fail("the child process did not end (a hang at exit)")


def run_many(script: str, *args: str) -> list[subprocess.CompletedProcess]:
    with ThreadPoolExecutor(max_workers=3) as pool:
        return list(pool.map(lambda _: run_child(script, *args), range(RUNS)))


@pytest.mark.parametrize("ending", ENDINGS)
def test_exit_status_is_the_programs_own_while_daemon_threads_are_in_native_calls(work, ending):
    statement, status = ENDINGS[ending]
    script = WORKERS + textwrap.dedent(f"""
        start_workers()
        # Vary the moment of exit so that it meets the threads at different points.
        time.sleep(0.05 + (os.getpid() % 7) / 50)
        {statement}
    """)
    results = run_many(script, str(work))
    bad = [(r.returncode, r.stderr[-300:]) for r in results if r.returncode != status]
    assert not bad, f"{len(bad)} of {RUNS} runs ended otherwise than with {status}: {bad[:3]}"


@pytest.mark.parametrize("db_flag", [
    # An exact option: the entry parses it without running Python code.
    "--db",
    # A prefix is argparse's to read, inside the call.
    pytest.param("--d", marks=pytest.mark.xfail(
        strict=False, reason="a command entry runs Python code (argparse) inside the call with the lock held; "
                             "a daemon thread there when the runtime ends is still unwound through it")),
])
def test_exit_status_while_daemon_threads_run_a_command_entry(work, db_flag):
    script = WORKERS + f"sys.argv[1] = {db_flag!r}\n" + textwrap.dedent("""
        start_workers((sessions, sessions))
        time.sleep(0.05 + (os.getpid() % 7) / 50)
        sys.exit(3)
    """)
    results = run_many(script, str(work))
    bad = [(r.returncode, r.stderr[-300:]) for r in results if r.returncode != 3]
    assert not bad, f"{len(bad)} of {RUNS} runs ended otherwise than with 3: {bad[:3]}"


def test_calls_made_by_exit_handlers_after_the_gate_closed_still_work(work):
    # An exit handler registered before Zorvat was loaded runs after the gate
    # has closed: its released calls keep the lock and still give their result.
    script = textwrap.dedent("""
        import atexit, os
        def late():
            from zorvat.analyzer import plinvo
            os.write(1, str(len(plinvo.format_cases_as_json(work / "api_tests")["cases"])).encode())
        atexit.register(late)
    """) + WORKERS + "start_workers((export, scan, read_store))\n"
    r = subprocess.run([sys.executable, "-c", script, str(work)], capture_output=True, text=True,
                       env=dict(os.environ, PYTHONPATH=str(TESTS)), timeout=TIMEOUT)
    assert (r.returncode, r.stdout) == (0, "40"), r.stderr[-500:]


def test_forked_children_use_released_calls_and_end_normally(work):
    # The parent's threads pass through the gate without pause while it forks
    # (a released call that touches nothing else), so a child may inherit the
    # gate's lock held; each child still uses released calls from several
    # threads and ends with its own status.
    script = WORKERS + textwrap.dedent("""
        def gate_only():
            _support.write_streams("", "")
        for _ in range(4):
            threading.Thread(target=loop, args=(gate_only,), daemon=True).start()
        time.sleep(0.05)
        for n in range(30):
            pid = os.fork()
            if pid == 0:
                for step in (export, scan):
                    threading.Thread(target=loop, args=(step,), daemon=True).start()
                export(); scan()
                sys.exit(5)
            _, status = os.waitpid(pid, 0)
            if os.waitstatus_to_exitcode(status) != 5:
                os._exit(100 + n)
        sys.exit(4)
    """)
    r = run_child(script, str(work))
    assert r.returncode == 4, r.stderr[-500:]
