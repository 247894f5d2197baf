"""The recorder inside the user's process: many hosts, fork, interpreter exit, a full disk."""

import os
import random
import sqlite3
import subprocess
import sys
import textwrap
import types
from datetime import timedelta

import pytest

from helpers.recordings import read_session
from zorvat.common import noctaff
from zorvat.recorder.wembler import WemblerRecorder


def fake_response(url, method="GET", status=200):
    request = types.SimpleNamespace(url=url, method=method, headers={}, body=None)
    return types.SimpleNamespace(request=request, headers={}, status_code=status, text="",
                                 elapsed=timedelta(seconds=0.001))


@pytest.mark.parametrize("seed", range(8))
def test_base_url_inference_over_many_hosts_matches_the_plain_inference(tmp_path, seed):
    # The recorder's tally keeps its hosts by class so an inference costs the same at any
    # host count, and scores each endpoint of a host once; it must choose as
    # infer_primary_base_url over the calls so far does (statuses of every kind included).
    rnd = random.Random(seed)
    hosts = ["api.example.com", "www.google-analytics.com", "auth.example.com", "sso-login.corp", "cdn.jsdelivr.net",
             "b.example.com", "bb.example.com", "x.example.org", "login.example.org", "é.example.com",
             "a1.corp.com", "a2.corp.com", "a3.corp.com"]  # equal lengths: ties go to the host seen first
    paths = ["/api/users", "/login", "/oauth/token", "/auth/refresh", "/static/app.js", "/admin-api/system/user/page"]
    r = WemblerRecorder(str(tmp_path / "r.db"), "run-hosts", commit_interval=3)
    sid = r.start()
    seen, current = 0, ""
    for _ in range(150):
        scheme, host = rnd.choice(["http", "https"]), rnd.choice(hosts)
        r._record(fake_response(f"{scheme}://{host}{rnd.choice(paths)}", rnd.choice(["GET", "POST"]),
                                rnd.choice([200, 200, 200, 201, 302, 404, 500, None, "200", 200.0])), actor=None)
        if len(r._seen_host_keys) > seen:  # a (scheme, host) new to the recording: inferred again
            seen = len(r._seen_host_keys)
            current = noctaff.infer_primary_base_url(r._recorded_calls) or current
            assert r._current_base_url == current
    r.close()
    assert read_session(str(tmp_path / "r.db"), sid)["base_url"] == current


def _commits_fail_until_cured(conn):
    # A deferred constraint makes COMMIT fail (as a full disk does) until a later row cures it.
    conn.execute("PRAGMA foreign_keys = ON")
    conn.execute("CREATE TABLE guard (ref INTEGER REFERENCES sessions (id) DEFERRABLE INITIALLY DEFERRED)")
    conn.execute("CREATE TRIGGER poison AFTER INSERT ON api_calls WHEN NEW.path = '/poison' "
                 "BEGIN INSERT INTO guard VALUES (999999); END")
    conn.execute("CREATE TRIGGER cure AFTER INSERT ON test_outcomes WHEN NEW.test_id = 'cure' "
                 "BEGIN DELETE FROM guard; END")


@pytest.mark.parametrize("cured", [True, False])
def test_commits_that_fail_for_a_while_count_only_rows_really_lost(tmp_path, capsys, cured):
    db_path = str(tmp_path / "r.db")
    r = WemblerRecorder(db_path, "run-full", commit_interval=2)
    sid = r.start()
    r._record(fake_response("http://h/warm"), actor=None)
    _commits_fail_until_cured(r.conn)
    paths = ["/poison"] + [f"/p{i}" for i in range(8)]
    for i, path in enumerate(paths):  # every batch commit fails meanwhile, and is tried again
        r._record(fake_response(f"http://h{path}"), actor=None)
        r.record_test_outcome(test_id=f"t{i}", outcome="passed", when_phase="call")
    assert r.failure_count == 0
    if cured:
        r.record_test_outcome(test_id="cure", outcome="passed", when_phase="teardown")
    r.close()
    with sqlite3.connect(db_path) as conn:
        calls = conn.execute("SELECT seq, path FROM api_calls WHERE session_id = ? ORDER BY id", (sid,)).fetchall()
        outcomes = conn.execute("SELECT test_id FROM test_outcomes ORDER BY id").fetchall()
    if cured:
        # every row once, in order, and no error reported
        assert calls == [(1, "/warm")] + [(i + 2, p) for i, p in enumerate(paths)]
        assert outcomes == [(f"t{i}",) for i in range(len(paths))] + [("cure",)]
        assert r.failure_count == 0 and capsys.readouterr().err == ""
    else:
        # the rows that never got in are the errors counted
        lost = 2 * len(paths)
        assert calls == [(1, "/warm")] and outcomes == []
        assert r.failure_count == lost
        assert f"reported {lost} error(s)" in capsys.readouterr().err


# Commits fail (as on a full disk) from the poisoned row on; the program ends without close().
# Its own exit handler, registered before Zorvat's, runs after them and reads the count.
EXIT_WITHOUT_CLOSE = r"""
import atexit, sys, types
from datetime import timedelta
atexit.register(lambda: print("count read at exit:", r.failure_count, file=sys.stderr))
from zorvat.recorder.wembler import WemblerRecorder

def resp(url):
    request = types.SimpleNamespace(url=url, method="GET", headers={}, body=None)
    return types.SimpleNamespace(request=request, headers={}, status_code=200, text="", elapsed=timedelta(0))

r = WemblerRecorder(sys.argv[1], "run-full", commit_interval=2)
r.start()
r._record(resp("http://h/warm"), actor=None)
r.conn.execute("PRAGMA foreign_keys = ON")
r.conn.execute("CREATE TABLE guard (ref INTEGER REFERENCES sessions (id) DEFERRABLE INITIALLY DEFERRED)")
r.conn.execute("CREATE TRIGGER poison AFTER INSERT ON api_calls WHEN NEW.path = '/poison' "
               "BEGIN INSERT INTO guard VALUES (999999); END")
for i, path in enumerate(["/poison", "/p0", "/p1", "/p2", "/p3"]):
    r._record(resp(f"http://h{path}"), actor=None)
    r.record_test_outcome(test_id=f"t{i}", outcome="passed", when_phase="call")
how = sys.argv[2]
if how == "sys.exit":
    sys.exit(3)
elif how == "error":
    raise RuntimeError("the run broke")
"""


@pytest.mark.parametrize("how, status", [("sys.exit", 3), ("error", 1), ("end of script", 0)])
def test_rows_lost_at_exit_without_close_are_counted_and_summarised(tmp_path, how, status):
    done = subprocess.run([sys.executable, "-c", EXIT_WITHOUT_CLOSE, str(tmp_path / "r.db"), how],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == status
    # five calls and five outcomes waited behind the commit that cannot succeed
    summary = "[zorvat] in-process recorder reported 10 error(s) during this run;"
    assert done.stderr.count(summary) == 1, done.stderr[-2000:]
    assert done.stderr.endswith("count read at exit: 10\n")


# A recorder in a child program, and a response object for its hook.
RECORDER = r"""
import os, subprocess, sys, time, types, multiprocessing
from datetime import timedelta
from zorvat.recorder.wembler import WemblerRecorder

def resp(url):
    request = types.SimpleNamespace(url=url, method="GET", headers={}, body=None)
    return types.SimpleNamespace(request=request, headers={}, status_code=200, text="", elapsed=timedelta(0))
"""

FORK_SCRIPT = RECORDER + r"""
db, how = sys.argv[1], sys.argv[2]
r = WemblerRecorder(db, "run-fork", commit_interval=20)
r.start()
for i in range(5):  # rows waiting for their batch at the fork
    r._record(resp(f"http://h/parent-before{i}"), actor=None)
r.record_test_outcome(test_id="parent::before", outcome="passed", when_phase="call")

def child_work(tag):
    for i in range(4):
        r._record(resp(f"http://h/{tag}{i}"), actor=None)
    r.record_test_outcome(test_id=f"{tag}::t", outcome="passed", when_phase="call")

if how == "pool":
    ctx = multiprocessing.get_context("fork")
    with ctx.Pool(2) as pool:  # workers end with os._exit
        pool.map(child_work, ["pool-a", "pool-b", "pool-c"])
else:
    pid = os.fork()
    if pid == 0:
        assert r.start() == r.session_id  # the parent's session, not a new one
        child_work("child")
        if how == "_exit":
            os._exit(7)
        sys.exit(7)
    for i in range(30):  # the parent goes on meanwhile
        r._record(resp(f"http://h/parent-after{i}"), actor=None)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 7, status
r.close()
print(r.failure_count)
"""


@pytest.mark.parametrize("how", ["exit", "_exit", "pool"])
def test_a_forked_child_stores_its_own_calls_once_and_never_hangs(tmp_path, how):
    db_path = str(tmp_path / "r.db")
    done = subprocess.run([sys.executable, "-c", FORK_SCRIPT, db_path, how], capture_output=True, text=True,
                          timeout=120)
    assert (done.returncode, done.stdout, done.stderr) == (0, "0\n", "")
    with sqlite3.connect(db_path) as conn:
        calls = conn.execute("SELECT seq, path FROM api_calls ORDER BY seq").fetchall()
        outcomes = sorted(t for (t,) in conn.execute("SELECT test_id FROM test_outcomes"))
    paths = [p for _, p in calls]
    seqs = [s for s, _ in calls]
    # every call once: none of the parent's waiting rows written again by a child
    assert len(set(paths)) == len(paths) and len(set(seqs)) == len(seqs)
    tags = ["pool-a", "pool-b", "pool-c"] if how == "pool" else ["child"]
    expected = {f"/parent-before{i}" for i in range(5)} | {f"/{t}{i}" for t in tags for i in range(4)}
    if how != "pool":
        expected |= {f"/parent-after{i}" for i in range(30)}
    assert set(paths) == expected
    assert outcomes == sorted(["parent::before"] + [f"{t}::t" for t in tags])
    # each process keeps its own calls in order
    for tag in tags + ["parent-before", "parent-after"]:
        mine = [p for p in paths if p.startswith(f"/{tag}")]
        assert mine == sorted(mine, key=lambda p: int(p[len(tag) + 1:]))


EXIT_SCRIPT = r"""
import sys, threading, time, types
from datetime import timedelta
from zorvat.recorder.wembler import WemblerRecorder

def resp(url):
    request = types.SimpleNamespace(url=url, method="GET", headers={}, body=None)
    return types.SimpleNamespace(request=request, headers={}, status_code=200, text="", elapsed=timedelta(0))

r = WemblerRecorder(sys.argv[1], "run-exit", commit_interval=5)
r.start()

def work(n):
    i = 0
    while True:
        i += 1
        r._record(resp(f"http://h{i % 3}/t{n}/{i}"), actor=None)
        if i % 7 == 0:
            r.record_test_outcome(test_id=f"t{n}", outcome="passed", when_phase="call")

for n in range(4):
    threading.Thread(target=work, args=(n,), daemon=True).start()
time.sleep(0.05)
if sys.argv[2] == "close":
    r.close()
sys.exit(3)
"""


@pytest.mark.parametrize("close", ["close", "no-close"])
def test_daemon_threads_recording_at_exit_leave_the_programs_exit_status(tmp_path, close):
    # A daemon thread that took the interpreter lock back during finalisation aborted the
    # process (status 134) about one run in ten: repeated enough to catch that.
    statuses = []
    for batch in range(3):
        runs = [subprocess.Popen([sys.executable, "-c", EXIT_SCRIPT, str(tmp_path / f"r{batch}-{i}.db"), close],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True) for i in range(10)]
        statuses += [(p.wait(timeout=120), p.stderr.read()) for p in runs]
    assert statuses == [(3, "")] * 30


HOLD_WRITE_LOCK = r"""
import sqlite3, sys, time
conn = sqlite3.connect(sys.argv[1], isolation_level=None)
conn.execute("BEGIN IMMEDIATE")
print("locked", flush=True)
time.sleep(float(sys.argv[2]))
conn.execute("ROLLBACK")
"""

FORK_WHILE_LOCKED = RECORDER + r"""
db, hold = sys.argv[1], sys.argv[2]
r = WemblerRecorder(db, "run-locked", commit_interval=2)
r.start()
r._record(resp("http://h/first"), actor=None)  # a new host: written in its call
other = subprocess.Popen([sys.executable, "-c", hold, db, "4"], stdout=subprocess.PIPE, text=True)
assert other.stdout.readline() == "locked\n"
for i in range(3):  # a batch for the recorder's thread to write, which waits for the other writer
    r._record(resp(f"http://h/parent{i}"), actor=None)
time.sleep(0.5)
started = time.monotonic()
pid = os.fork()
if pid == 0:
    os._exit(7)  # owns none of the parent's rows: writes nothing
took = time.monotonic() - started
assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 7
pid = os.fork()
if pid == 0:
    r._record(resp("http://h/child"), actor=None)  # written by the child itself, once the lock is free
    sys.exit(8)
assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 8
other.wait()
r.close()
print(took, r.failure_count)
"""


def test_a_fork_never_waits_for_another_writer_of_the_database(tmp_path):
    # Another process holds the write lock while the recorder has a batch to write:
    # the fork goes ahead at once (it waited for the other writer, seconds), and
    # the parent's rows stay the parent's to write, each once.
    db_path = str(tmp_path / "r.db")
    done = subprocess.run([sys.executable, "-c", FORK_WHILE_LOCKED, db_path, HOLD_WRITE_LOCK], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-800:]
    took, failures = done.stdout.split()
    assert float(took) < 1.5 and failures == "0", done.stdout
    with sqlite3.connect(db_path) as conn:
        paths = sorted(p for (p,) in conn.execute("SELECT path FROM api_calls"))
    assert paths == ["/child", "/first", "/parent0", "/parent1", "/parent2"]


FIRST_RECORDINGS = r"""
import sys, threading, types
sys.setswitchinterval(1e-6)  # threads take turns as often as they can
from zorvat.recorder.wembler import WemblerRecorder

class Elapsed:  # not a timedelta: read through its method
    def total_seconds(self):
        return 0.001

r = WemblerRecorder(sys.argv[1], "run-first", commit_interval=1000)
r.start()
together = threading.Barrier(8)

def first(n):
    request = types.SimpleNamespace(url=f"http://h{n}/x", method="GET", headers={}, body=None)
    together.wait()
    r._record(types.SimpleNamespace(request=request, headers={}, status_code=200, text="", elapsed=Elapsed()),
              actor=None)

threads = [threading.Thread(target=first, args=(n,)) for n in range(8)]
for t in threads:
    t.start()
for t in threads:
    t.join()
r.close()
print(r.failure_count)
"""


def test_threads_recording_their_first_calls_together_never_wait_for_each_other(tmp_path):
    # The recording's first look-ups in the host (the timedelta type) were made on
    # first use: one that imported Python code let go of the lock and a second
    # thread, waiting for that initialisation with the lock held, stopped both.
    runs = [subprocess.Popen([sys.executable, "-c", FIRST_RECORDINGS, str(tmp_path / f"r{i}.db")],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for i in range(6)]
    ends = []
    for p in runs:
        try:
            out, err = p.communicate(timeout=60)
            ends.append((p.returncode, out, err[-300:]))
        except subprocess.TimeoutExpired:
            p.kill()
            ends.append(("hung", "", ""))
    assert ends == [(0, "0\n", "")] * 6


# A request whose response hook parks its greenlet: the server sends the headers and never
# the body, and the recorder's hook reads the body. The program then ends with sys.exit.
GREENLET_PARKED = r"""
import sys, socket, threading
where = sys.argv[2]
from gevent import monkey
if where == "main thread":
    monkey.patch_all()   # every thread a greenlet of the main one
else:
    monkey.patch_socket()  # real threads, each with a hub of its own
import gevent, requests
from zorvat.recorder.wembler import WemblerRecorder

r = WemblerRecorder(sys.argv[1], "run-gevent")
r.start()
session = requests.Session()
r.attach(session)

def serve(srv):
    conn, _ = srv.accept()
    conn.recv(65536)
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{")
    gevent.sleep(1000)

def park_a_request():
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    gevent.spawn(serve, srv)
    gevent.spawn(session.get, f"http://127.0.0.1:{srv.getsockname()[1]}/slow")
    gevent.sleep(0.3)  # the request's greenlet now waits in the hook for the body

if where == "main thread":
    park_a_request()
else:
    t = threading.Thread(target=park_a_request)  # ends with its greenlet still parked
    t.start()
    t.join()
print("exiting", flush=True)
sys.exit(4)
"""


@pytest.mark.parametrize("where", ["main thread", "ended thread"])
def test_the_exit_waits_for_no_call_parked_in_a_greenlet(tmp_path, where):
    # The parked call can go on only once the exit is over (its thread's hub is the
    # exiting thread, or its thread is gone): the last exit handler waited its whole
    # 5 s bound for it.
    import time

    proc = subprocess.Popen([sys.executable, "-c", GREENLET_PARKED, str(tmp_path / "r.db"), where],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert proc.stdout.readline() == "exiting\n"
    exiting = time.monotonic()
    _, err = proc.communicate(timeout=60)
    took = time.monotonic() - exiting
    assert (proc.returncode, err) == (4, "")
    assert took < 3, took
