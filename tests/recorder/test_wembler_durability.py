"""The recorder never blocks other writers for long and loses no rows when a run
ends without close()."""

import sqlite3
import subprocess
import sys
import textwrap
import time
import types
from datetime import timedelta

from helpers.recordings import read_calls
from zorvat.recorder import db
from zorvat.recorder.wembler import WemblerRecorder


def response(path):
    request = types.SimpleNamespace(url=f"http://api.example.com{path}", method="GET", headers={}, body=None)
    return types.SimpleNamespace(request=request, headers={}, status_code=200, text="", elapsed=timedelta(0))


def test_waiting_rows_are_committed_soon_and_other_writers_get_through(tmp_path):
    path = str(tmp_path / "r.db")
    r = WemblerRecorder(path, "run-a", commit_interval=20)
    sid = r.start()
    for i in range(3):
        r._record(response(f"/a{i}"), actor=None)
    # A paused run: the rows reach the disk without a further call ...
    deadline = time.monotonic() + 5
    while len(read_calls(path, sid)) < 3 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert len(read_calls(path, sid)) == 3 and r._uncommitted == 0
    # ... and a second writer with a short time-out is never refused.
    r._record(response("/b"), actor=None)
    with db.get_connection(path) as conn:
        conn.execute("PRAGMA busy_timeout = 3000")
        other = db.create_session(conn, "other")
    assert other != sid
    r.close()
    assert [c["path"] for c in read_calls(path, sid)] == ["/a0", "/a1", "/a2", "/b"]


def test_a_run_without_close_keeps_its_rows(tmp_path):
    path = str(tmp_path / "r.db")
    script = textwrap.dedent(f"""
        import sys, types
        from datetime import timedelta
        from zorvat.recorder.wembler import WemblerRecorder
        r = WemblerRecorder({path!r}, "run-exit", commit_interval=50)
        r.start()
        for i in range(7):
            req = types.SimpleNamespace(url=f"http://h/p{{i}}", method="GET", headers={{}}, body=None)
            r._record(types.SimpleNamespace(request=req, headers={{}}, status_code=200, text="",
                                            elapsed=timedelta(0)), actor=None)
        sys.exit(3)
    """)
    assert subprocess.run([sys.executable, "-c", script]).returncode == 3
    assert len(read_calls(path, 1)) == 7


def test_two_processes_start_on_a_new_database_at_once(tmp_path):
    path = str(tmp_path / "new.db")
    script = textwrap.dedent(f"""
        import time
        from zorvat.recorder.wembler import WemblerRecorder
        time.sleep(max(0.0, {time.time() + 1.0} - time.time()))
        r = WemblerRecorder({path!r}, "run-p")
        print(r.start())
        r.close()
    """)
    runs = [subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            for _ in range(6)]
    results = [p.communicate() + (p.returncode,) for p in runs]
    assert all(rc == 0 for _, _, rc in results), results
    assert sorted(int(out) for out, _, _ in results) == [1, 2, 3, 4, 5, 6]


# A test run in a process of its own: records `calls` calls at `rate` a second
# (a test outcome after every fifth), printing its session id once started.
RECORDING_RUN = """
import json, sys, time, types
from datetime import timedelta
from zorvat.recorder.wembler import WemblerRecorder
path, name, calls, rate, start_at = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
time.sleep(max(0.0, start_at - time.time()))
r = WemblerRecorder(path, name, test_id_provider=lambda: "t::x")
sid = r.start()
print(sid, flush=True)
body = json.dumps({"code": 0, "data": {"list": [{"id": i, "name": "user%d" % i} for i in range(20)]}})
json_type = {"Content-Type": "application/json"}
for i in range(calls):
    req = types.SimpleNamespace(url="http://api.example.com/admin-api/user/page?pageNo=%d" % i, method="GET",
                                headers={"tenant-id": "1"}, body=None)
    r._record(types.SimpleNamespace(request=req, headers=json_type, status_code=200, text=body,
                                    elapsed=timedelta(milliseconds=3)), actor="admin")
    if i % 5 == 4:
        r.record_test_outcome(test_id="t::%d" % i, outcome="passed", when_phase="call", duration_ms=1)
    time.sleep(1 / rate)
r.close()
print(r.failure_count, flush=True)
"""


def recording_run(path, name, calls, rate, start_at=0.0):
    return subprocess.Popen([sys.executable, "-c", RECORDING_RUN, path, name, str(calls), str(rate), str(start_at)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def test_other_processes_find_the_write_lock_free_while_a_run_records(tmp_path):
    path = str(tmp_path / ".zorvat" / "recordings.db")
    run = recording_run(path, "run-slow", 70, 20)
    sid = int(run.stdout.readline())
    free = tries = 0
    deps = []
    while run.poll() is None:
        # Another writer that does not wait at all: the lock is free or it is not.
        probe = sqlite3.connect(path, timeout=0, isolation_level=None)
        try:
            probe.execute("BEGIN IMMEDIATE")
            probe.execute("ROLLBACK")
            free += 1
        except sqlite3.OperationalError as e:
            assert "locked" in str(e)
        finally:
            probe.close()
        tries += 1
        if tries % 50 == 10:  # the dependency command reads the session and replaces its links meanwhile
            deps.append(subprocess.Popen([sys.executable, "-m", "zorvat", "analyze", "deps", "--db", path,
                                          "-s", str(sid)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
        time.sleep(0.01)
    out, err = run.communicate()
    assert run.returncode == 0 and out.strip() == "0", err
    assert tries >= 50 and free / tries >= 0.9, (free, tries)
    finished = [d.communicate() + (d.returncode,) for d in deps]
    assert deps and all(rc == 0 and "locked" not in e for _, e, rc in finished), finished
    assert [c["seq"] for c in read_calls(path, sid)] == list(range(1, 71))


def test_two_recording_processes_on_one_database_lose_nothing(tmp_path):
    path = str(tmp_path / ".zorvat" / "recordings.db")
    start_at = time.time() + 1.0  # both start on a new database at once
    runs = [recording_run(path, f"run-{n}", 120, 60, start_at) for n in range(2)]
    results = [p.communicate() + (p.returncode,) for p in runs]
    assert all(rc == 0 for _, _, rc in results), results
    ids = [int(out.split()[0]) for out, _, _ in results]
    assert sorted(ids) == [1, 2] and all(out.split()[1] == "0" for out, _, _ in results)
    for sid in ids:
        assert [c["seq"] for c in read_calls(path, sid)] == list(range(1, 121))
        with db.get_connection(path) as conn:
            assert len(db.get_test_outcomes(conn, sid)) == 24
