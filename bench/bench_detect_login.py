"""Time of the login detection (`detect_login_chain`) on large sessions, next to
the time the store takes to read the same session's calls.

    python bench/bench_detect_login.py            # N = 2500, 10000
    python bench/bench_detect_login.py 5000       # other sizes

Two sessions per size, both the realistic one of bench_frandle (list pages,
details, updates and deletes, noise hosts) with logins put in front:
- "one login": a successful login whose token the later calls do not show
  (masked, as the recorder stores Authorization), so the detection keeps
  looking for a better one to the end;
- "retried logins": 40 failed attempts, then the good login, then 40 more
  login-shaped calls handing out tokens, so the detection follows as many
  candidates at once as it ever does.
Each time is the best of five runs; the ratio is detection time over read time.

Goal: the detection stays within a small factor of the read (it reads the same
rows and looks at each once per followed candidate, at most 8).
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_frandle import Generator  # noqa: E402
from zorvat.analyzer import tessurm  # noqa: E402
from zorvat.recorder import db as store  # noqa: E402

LOGIN = "/admin-api/system/auth/login"


def login_row(status: int, password: str, token: str | None):
    body = {"username": "admin", "password": password}
    response = {"code": 0 if status == 200 else status, "data": {"accessToken": token} if token else None}
    return ("POST", "app.example.com", LOGIN, None, body, response, status)


def build(path: str, n: int, retried: bool) -> int:
    conn = store.init_db(path)
    sid = store.create_session(conn, "bench-login-%d" % n)
    rows = []
    if retried:
        rows += [login_row(401, "wrong-%d" % i, None) for i in range(40)]
    rows.append(login_row(200, "admin123", "tok0a1b2c3d4e5f6a7b8c9d"))
    if retried:
        rows += [login_row(200, "again-%d" % i, "tok%02dzzzz1234567890ab" % i) for i in range(40)]
    rows += [(*call, 200) for call in Generator(7).calls(n)]
    for seq, (method, host, p, query, body, response, status) in enumerate(rows, start=1):
        store.insert_api_call(
            conn, sid, seq, method=method, scheme="https", host=host, path=p, query_params=query,
            request_headers={"Authorization": "***", "tenant-id": "1"},
            request_content_type="application/json" if body is not None else None, request_body=body,
            request_body_text=None if body is None else json.dumps(body), status_code=status,
            response_body=response, response_body_text=json.dumps(response), content_type="application/json",
            duration_ms=12)
    conn.commit()
    conn.close()
    return sid


def best(fn, runs: int = 5) -> float:
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("sizes", nargs="*", type=int, default=[2500, 10000])
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="bench_detect_login_") as folder:
        print(f"{'calls':>7} {'session':<15} {'read s':>8} {'detect s':>9} {'ratio':>6}")
        for n in args.sizes:
            for retried in (False, True):
                path = os.path.join(folder, "login-%d-%d.db" % (n, retried))
                sid = build(path, n, retried)

                def read():
                    with store.get_connection(path) as conn:
                        store.get_api_calls(conn, sid)

                chain = tessurm.detect_login_chain(path, sid)
                assert chain["password"] == "admin123", chain["password"]
                t_read = best(read)
                t_detect = best(lambda: tessurm.detect_login_chain(path, sid))
                label = "retried logins" if retried else "one login"
                print(f"{n:>7} {label:<15} {t_read:>8.3f} {t_detect:>9.3f} {t_detect / t_read:>6.2f}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
