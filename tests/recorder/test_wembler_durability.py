"""The recorder never blocks other writers for long and loses no rows when a run
ends without close()."""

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
