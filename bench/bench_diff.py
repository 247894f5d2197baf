"""Run-diff speed against the time the store takes to read the two sessions.

Generates a baseline and a run session of N calls each over E endpoints (admin
paths with and without id segments, list pages, JSON bodies, query parameters,
request headers, actors); the run departs from the baseline here and there
(business errors behind 200, renamed fields, other header values and actors,
endpoints dropped and added). Then times, in one run, sides alternating:
  read   the store reading both sessions into Python lists (db.get_api_calls x2)
  core   the store's core read of both sessions (no Python objects), for reference
  diff   cazzum.diff_sessions on the two sessions (its own read, the comparison,
         the report as Python objects)

    python bench/bench_diff.py                  # N = 10000, E = 500
    python bench/bench_diff.py --calls 2000 --endpoints 100
    python bench/bench_diff.py --keep DIR       # keep (and reuse) the generated database
    python bench/bench_diff.py --pad 3000       # rows of a few KB: each response carries 3000 more bytes
    python bench/bench_diff.py --signed         # signed requests: every run call differs in three headers

Then the peak memory of `zorvat analyze diff` in a child above a child that
only starts the interpreter with the command's module, next to the bytes the
two sessions' rows hold.

Goals: diff within 2x the read of both sessions; the command's peak under 2x
the rows.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import peak_memory  # noqa: E402
from zorvat.analyzer import cazzum, frandle  # noqa: E402
from zorvat.recorder import db as store  # noqa: E402

HOST = "admin.shop-demo.com"
MODULES = ["shop", "system", "member", "trade", "promotion", "infra", "bpm", "crm", "erp", "mall"]
RESOURCES = ["order", "product", "user", "coupon", "store", "category", "brand", "invoice", "refund", "notice",
             "dept", "role", "menu", "tenant", "job", "log", "file", "config", "dict", "post"]
ACTIONS = [("GET", "page"), ("GET", "get"), ("POST", "create"), ("PUT", "update"), ("DELETE", "delete"),
           ("GET", "list-all-simple"), ("GET", "export-excel"), ("GET", "{id}"), ("PUT", "{id}/status"),
           ("GET", "{id}/detail")]
FIELDS = ["name", "title", "remark", "status", "price", "stock", "sort", "code", "phone", "email", "owner"]


def endpoints(count: int, rnd: random.Random) -> list[tuple[str, str, str, list[str]]]:
    out = []
    for module in MODULES:
        for resource in RESOURCES:
            for method, action in ACTIONS:
                out.append((method, module, resource, action))
    rnd.shuffle(out)
    picked = []
    for method, module, resource, action in out[:count]:
        fields = rnd.sample(FIELDS, rnd.randint(3, 7))
        picked.append((method, "/admin-api/%s/%s/%s" % (module, resource, action), resource, fields))
    return picked


def make_call(ep, rnd: random.Random, run: bool, pad: int = 0, signed: bool = False) -> dict:
    method, template, resource, fields = ep
    rid = rnd.randint(1, 10**6)
    path = template.replace("{id}", str(rid))
    headers = {"Accept": "application/json, text/plain, */*", "tenant-id": "1", "Authorization": "Bearer ***",
               "User-Agent": "python-requests/2.32", "Accept-Encoding": "gzip, deflate", "Connection": "keep-alive",
               "X-Request-Id": "%032x" % rnd.getrandbits(128), "Accept-Language": "zh-CN"}
    if signed:
        headers.update({"X-Nonce": "%016x" % rnd.getrandbits(64), "X-Timestamp": str(rnd.randint(10**12, 10**13)),
                        "X-Sign": "%032x" % rnd.getrandbits(128)})
    query = None
    body = None
    if method in ("GET", "DELETE"):
        query = {"pageNo": str(rnd.randint(1, 9)), "pageSize": "10"} if "page" in template else {"id": str(rid)}
    else:
        body = {f: ("%s-%d" % (f, rnd.randint(1, 999)) if f not in ("status", "sort", "stock") else rnd.randint(0, 5))
                for f in fields}
        body["id"] = rid
        body["items"] = [{"sku": rnd.randint(1, 99), "qty": rnd.randint(1, 5)} for _ in range(rnd.randint(0, 3))]
    code, msg, actor = 0, "", "admin"
    if run:
        roll = rnd.random()
        if roll < 0.04:
            code, msg = 1001, "参数错误"
        elif roll < 0.07 and body:
            body["renamed_" + fields[0]] = body.pop(fields[0])
        elif roll < 0.09:
            headers["tenant-id"] = "2"
        elif roll < 0.10 and query:
            query.pop(next(iter(query)))
        elif roll < 0.12:
            actor = "operator"
    if "page" in template:
        records = [{f: "%s %d" % (f, rnd.randint(1, 9999)) for f in fields} | {"id": rnd.randint(1, 10**6)}
                   for _ in range(10)]
        data = {"list": records, "total": 10 * rnd.randint(1, 30)}
    elif method == "GET":
        data = {f: "%s %d" % (f, rnd.randint(1, 9999)) for f in fields} | {"id": rid}
    else:
        data = True
    response = {"code": code, "msg": msg, "data": data}
    if pad:
        response["trace"] = "".join(rnd.choice("abcdefghij0123456789 ") for _ in range(pad))
    return {"method": method, "path": path, "query": query, "body": body, "headers": headers, "response": response,
            "actor": actor}


def build_db(path: str, n: int, endpoint_count: int, seed: int, pad: int = 0, signed: bool = False) -> tuple[int, int]:
    rnd = random.Random(seed)
    eps = endpoints(endpoint_count, rnd)
    dropped = set(rnd.sample(range(len(eps)), max(1, len(eps) // 50)))
    conn = store.init_db(path)
    ids = []
    for name, run in (("baseline-bench", False), ("run-bench", True)):
        sid = store.create_session(conn, name)
        ids.append(sid)
        for seq in range(1, n + 1):
            index = (seq - 1) % len(eps)
            if run and index in dropped:
                index = (index + 1) % len(eps)
            c = make_call(eps[index], rnd, run, pad, signed)
            if run and rnd.random() < 0.01:
                c["path"] = "/admin-api/extra/new-%d/run" % rnd.randint(1, 20)
            body_text = None if c["body"] is None else json.dumps(c["body"], ensure_ascii=False)
            store.insert_api_call(
                conn, sid, seq, method=c["method"], scheme="https", host=HOST, path=c["path"],
                query_params=c["query"], request_content_type="application/json" if c["body"] is not None else "",
                request_headers=c["headers"], request_body=c["body"], request_body_text=body_text,
                status_code=200, response_body=c["response"],
                response_body_text=json.dumps(c["response"], ensure_ascii=False), response_headers=None,
                content_type="application/json", duration_ms=rnd.randint(2, 80), test_id=None,
                actor=c["actor"])
            if seq % 1000 == 0:
                conn.commit()
        conn.commit()
    conn.close()
    return ids[0], ids[1]


def measure(sides: dict, rounds: int) -> dict:
    """Median seconds per side; the sides run in turn, their order rotating
    each round, so load elsewhere on the machine falls on all of them alike."""
    names = list(sides)
    times = {name: [] for name in names}
    for r in range(rounds):
        order = names[r % len(names):] + names[:r % len(names)]
        for name in order:
            start = time.perf_counter()
            sides[name]()
            times[name].append(time.perf_counter() - start)
    return {name: statistics.median(t) for name, t in times.items()}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=10_000, help="calls per session")
    parser.add_argument("--endpoints", type=int, default=500)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--seed", type=int, default=11)
    parser.add_argument("--pad", type=int, default=0, help="extra bytes of text in every response body")
    parser.add_argument("--signed", action="store_true", help="nonce, timestamp and signature headers on every call")
    parser.add_argument("--keep", help="folder for the generated database (reused when present)")
    args = parser.parse_args()

    folder = args.keep or tempfile.mkdtemp(prefix="bench-diff-")
    os.makedirs(folder, exist_ok=True)
    try:
        path = os.path.join(folder, "diff-%d-%d-%d-%d%s.db" % (args.calls, args.endpoints, args.seed, args.pad,
                                                               "-signed" if args.signed else ""))
        if not os.path.exists(path):
            print("generating 2 x %d calls ..." % args.calls, file=sys.stderr, flush=True)
            build_db(path, args.calls, args.endpoints, args.seed, args.pad, args.signed)
        base, run = 1, 2

        def read():
            with store.get_connection(path) as conn:
                store.get_api_calls(conn, base)
                store.get_api_calls(conn, run)

        def core():
            frandle._bench_read_calls(path, base)
            frandle._bench_read_calls(path, run)

        report = cazzum.diff_sessions(path, base, run)
        rows = peak_memory.rows_bytes(path, base, run)
        start = peak_memory.start_kib("zorvat.analyzer.cazzum")
        peak = peak_memory.command_kib(["analyze", "diff", "--db", path, "--baseline-session", str(base),
                                        "--run-session", str(run), "--env-yaml", os.path.join(folder, "none.yaml"),
                                        "-o", os.path.join(folder, "report.json")]) - start
        t = measure({"read": read, "core": core, "diff": lambda: cazzum.diff_sessions(path, base, run)},
                    args.rounds)
    finally:
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)

    issues = sum(len(c["issues"]) for e in report["endpoints_with_issues"] for c in e["calls"])
    print("%8s %10s %10s %10s %10s %10s %10s %8s" % ("calls", "endpoints", "read s", "core s", "diff s",
                                                   "x read", "x core", "issues"))
    print("%8d %10d %10.3f %10.3f %10.3f %10.2f %10.2f %8d" % (
        args.calls, args.endpoints, t["read"], t["core"], t["diff"], t["diff"] / t["read"], t["diff"] / t["core"],
        issues))
    print("goal: diff within 2x the read of both sessions: %s" % ("met" if t["diff"] <= 2 * t["read"] else "MISSED"))
    print("peak of `zorvat analyze diff`: %.1f MB for %.1f MB of rows: %.2fx (goal < 2x)"
          % (peak / 1024, rows / 2**20, peak * 1024 / rows))
    return 0


if __name__ == "__main__":
    sys.exit(main())
