"""Store read speed: get_api_calls of a 20,000-call session against the sqlite3
command line reading the same rows (all columns, JSON output).

    python bench/bench_store.py [--calls 20000] [--repeat 5]

The session is generated first (realistic bodies and headers). The two sides
run alternately, `--repeat` rounds, the order reversed every other round, and
each side's result is taken whole and freed inside its own timing (the rows
as dicts here, the command line's JSON output read from its pipe there); the
collector runs before each timing, so no side pays for the other's garbage.
Best and median of each side are printed, and their ratios; for reference the
command line with its output discarded (never read) too. The command-line
side includes its process start, also measured alone and reported.
"""

from __future__ import annotations

import argparse
import gc
import statistics
import os
import shutil
import subprocess
import tempfile
import time

from zorvat.recorder import db


def generate(path: str, n: int) -> int:
    conn = db.init_db(path)
    sid = db.create_session(conn, "run-bench", role="admin")
    for i in range(n):
        uid = 10_000_000_000_000_000_000 + i  # big ids travel as JSON integers
        db.insert_api_call(
            conn, sid, i + 1, method="POST" if i % 3 == 0 else "GET", scheme="https", host="api.example.com",
            path=f"/admin-api/system/user/{i % 50}", query_params={"pageNo": str(i % 9), "pageSize": "10"},
            request_content_type="application/json",
            request_headers={"tenant-id": "1", "User-Agent": "bench", "Authorization": "***"},
            request_body={"id": uid, "name": f"用户{i}", "roles": ["admin", "user"], "deptId": i % 17},
            request_body_text=None, status_code=200,
            response_body={"code": 0, "msg": "", "data": {"id": uid, "list": [{"k": j, "v": f"x{j}"} for j in range(8)]}},
            response_body_text='{"code": 0}', response_headers={"Content-Type": "application/json"},
            content_type="application/json", duration_ms=i % 40, test_id=f"tests/test_{i % 30}.py::t", actor="admin",
        )
        if i % 1000 == 999:
            conn.commit()
    conn.commit()
    conn.close()
    return sid


def alternating(sides, repeat: int) -> dict:
    """Seconds of each side per round, the order reversed every other round."""
    times = {name: [] for name, _ in sides}
    for r in range(repeat):
        for name, fn in (sides if r % 2 == 0 else sides[::-1]):
            gc.collect()
            start = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - start)
    return times


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=20000)
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    cli = shutil.which("sqlite3")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "recordings.db")
        sid = generate(path, args.calls)
        query = f"SELECT * FROM api_calls WHERE session_id = {sid} ORDER BY seq, id;"

        def ours():
            with db.get_connection(path) as conn:
                rows = db.get_api_calls(conn, sid)
            assert len(rows) == args.calls
            del rows  # freeing the rows is part of reading them

        def theirs():
            out = subprocess.run([cli, "-json", path, query], check=True, stdout=subprocess.PIPE).stdout
            assert out
            del out

        def theirs_discarded():
            subprocess.run([cli, "-json", path, query], check=True, stdout=subprocess.DEVNULL)

        def start_only():
            subprocess.run([cli, path, "SELECT 1;"], check=True, stdout=subprocess.DEVNULL)

        sides = [("ours", ours)] + ([("cli", theirs), ("cli-discarded", theirs_discarded)] if cli else [])
        t = alternating(sides, args.repeat)
        ob, om = min(t["ours"]), statistics.median(t["ours"])
        print(f"get_api_calls, {args.calls} calls:   best {ob * 1000:8.1f} ms  median {om * 1000:8.1f} ms")
        if not cli:
            print("sqlite3 command line not found; no comparison")
            return
        cb, cm = min(t["cli"]), statistics.median(t["cli"])
        t_start = min(alternating([("start", start_only)], args.repeat)["start"])
        print(f"sqlite3 -json, same rows:       best {cb * 1000:8.1f} ms  median {cm * 1000:8.1f} ms"
              f"  (process start {t_start * 1000:.1f} ms)")
        db_, dm = min(t["cli-discarded"]), statistics.median(t["cli-discarded"])
        print(f"  its output discarded (not read): best {db_ * 1000:8.1f} ms  median {dm * 1000:8.1f} ms")
        print(f"ratio get_api_calls / sqlite3:  best {ob / cb:5.2f}x  median {om / cm:5.2f}x  (goal <= 1.5x)")
        print(f"  against the discarded output: best {ob / db_:5.2f}x  median {om / dm:5.2f}x")


if __name__ == "__main__":
    main()
