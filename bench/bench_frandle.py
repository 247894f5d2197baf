"""Dependency detection speed against the time the store takes to read a session.

Generates a realistic recorded session of N calls (list pages of 20 to 100
records of 10 to 20 fields, detail, update and delete calls referring back to
them, creates, and noise hosts), stores it, then times, in one run:
  read    the store reading the session's calls (the core read, no Python objects)
  detect  detect_dependencies on the same session (read, index, match, store links)
in rounds that run both sides, the side that goes first alternating, so drift
hits both alike; the medians over the rounds are shown.

    python bench/bench_frandle.py                 # N = 1000, 5000, 20000
    python bench/bench_frandle.py 2000 8000       # other sizes
    python bench/bench_frandle.py --keep DIR      # keep (and reuse) the generated databases

Then, per size, the peak memory of `zorvat analyze deps` in a child process
above a child that only starts the interpreter with the command's module, next
to the bytes the session's rows hold.

Goals: detection of 5,000 calls within 3x the store read; 20,000 calls within
5x the 5,000-call detection time; the command's peak under 2x the rows.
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

import peak_memory
from peak_memory import rows_bytes  # noqa: E402
from zorvat.analyzer import frandle
from zorvat.recorder import db as store

APP = "admin.shop-demo.com"
API = "api.shop-demo.com"
NOISE = [
    ("www.google-analytics.com", "/g/collect"),
    ("hm.baidu.com", "/hm.gif"),
    ("cdn.jsdelivr.net", "/npm/vue@3/dist/vue.global.js"),
    ("sso.demo-idp.net", "/oauth/token"),
]
RESOURCES = ["order", "product", "user", "coupon", "store", "category", "brand", "invoice", "refund", "notice"]
WORDS = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india", "juliet", "kilo",
         "lima", "mike", "november", "oscar", "papa", "quebec", "romeo", "sierra", "tango"]
FIELDS = ["name", "title", "remark", "status", "price", "stock", "createTime", "updateTime", "creator", "sort",
          "code", "phone", "email", "address", "tags", "owner", "level", "weight", "color", "region"]


class Generator:
    # Records per list page and fields per record (`small`: calls of a few hundred bytes).
    def __init__(self, seed: int, small: bool = False):
        self.page_sizes, self.field_counts = ((1, 3), (2, 4)) if small else ((20, 100), (9, 19))
        self.rnd = random.Random(seed)
        self.next_id = 1_000_000
        self.known: dict[str, list[int]] = {r: [] for r in RESOURCES}
        self.ts = 1_700_000_000.0

    def new_id(self) -> int:
        self.next_id += self.rnd.randint(1, 50)
        # a third of the resources use 19-digit snowflake ids
        return self.next_id if self.rnd.random() < 0.66 else 1_790_000_000_000_000_000 + self.next_id

    def record(self, resource: str) -> dict:
        rnd = self.rnd
        rid = self.new_id()
        self.known[resource].append(rid)
        rec = {"id": rid}
        for field in rnd.sample(FIELDS, rnd.randint(*self.field_counts)):
            if field in ("status", "sort", "level"):
                rec[field] = rnd.randint(0, 5)
            elif field in ("price", "weight"):
                rec[field] = round(rnd.uniform(1, 9999), 2)
            elif field == "stock":
                rec[field] = rnd.randint(0, 100000)
            elif field in ("createTime", "updateTime"):
                rec[field] = int(self.ts * 1000) - rnd.randint(0, 10**9)
            elif field == "tags":
                rec[field] = rnd.sample(WORDS, 3)
            elif field == "owner":
                rec[field] = {"id": rnd.randint(1, 500), "name": rnd.choice(WORDS) + "-" + str(rnd.randint(1, 99))}
            elif field == "phone":
                rec[field] = "1%010d" % rnd.randint(0, 10**10 - 1)
            elif field == "email":
                rec[field] = "%s%d@shop-demo.com" % (rnd.choice(WORDS), rnd.randint(1, 999))
            else:
                rec[field] = "%s %s %d" % (rnd.choice(WORDS), rnd.choice(WORDS), rnd.randint(1, 9999))
        return rec

    def calls(self, n: int):
        rnd = self.rnd
        token = "eyJhbGciOiJIUzI1NiJ9.%032x" % rnd.getrandbits(128)
        yield ("POST", APP, "/admin-api/system/auth/login", None, {"username": "admin", "password": "admin123"},
               {"code": 0, "msg": "", "data": {"accessToken": token, "userId": 1, "expiresTime": 1800}})
        for _ in range(n - 1):
            self.ts += rnd.uniform(0.05, 2.0)
            resource = rnd.choice(RESOURCES)
            base = "/admin-api/shop/" + resource
            known = self.known[resource]
            roll = rnd.random()
            host = APP if rnd.random() < 0.8 else API
            if roll < 0.12:
                h, p = rnd.choice(NOISE)
                yield ("GET", h, p, {"cid": "cid-%d" % rnd.randint(1, 3), "v": "2"}, None,
                       {"status": "ok", "cid": "cid-%d" % rnd.randint(1, 3)})
            elif roll < 0.35 or not known:
                size = rnd.randint(*self.page_sizes)
                records = [self.record(resource) for _ in range(size)]
                yield ("GET", host, base + "/page", {"pageNo": str(rnd.randint(1, 20)), "pageSize": str(size)}, None,
                       {"code": 0, "msg": "", "data": {"list": records, "total": size * 7}})
            elif roll < 0.55:
                rid = rnd.choice(known[-200:])
                yield ("GET", host, base + "/get", {"id": str(rid)}, None,
                       {"code": 0, "msg": "", "data": {"id": rid, "name": rnd.choice(WORDS)}})
            elif roll < 0.68:
                rid = rnd.choice(known[-200:])
                yield ("GET", host, "%s/%d" % (base, rid), None, None, {"code": 0, "msg": "", "data": {"id": rid}})
            elif roll < 0.80:
                rid = rnd.choice(known[-200:])
                body = {"id": rid, "name": "%s %d" % (rnd.choice(WORDS), rnd.randint(1, 9999)),
                        "status": rnd.randint(0, 3), "ownerId": rnd.randint(1, 500)}
                yield ("PUT", host, base + "/update", None, body, {"code": 0, "msg": "", "data": True})
            elif roll < 0.90:
                rid = self.new_id()
                known.append(rid)
                body = {"name": "%s %d" % (rnd.choice(WORDS), rnd.randint(1, 9999)), "price": rnd.randint(1, 999)}
                yield ("POST", host, base + "/create", None, body, {"code": 0, "msg": "", "data": rid})
            else:
                rid = rnd.choice(known[-200:])
                yield ("DELETE", host, base + "/delete", {"id": str(rid)}, None, {"code": 0, "msg": "", "data": True})


def build_db(path: str, n: int, seed: int, small: bool = False) -> int:
    conn = store.init_db(path)
    sid = store.create_session(conn, "bench-%d" % n)
    gen = Generator(seed, small)
    for seq, (method, host, p, query, body, response) in enumerate(gen.calls(n), start=1):
        store.insert_api_call(
            conn, sid, seq, method=method, scheme="https", host=host, path=p, query_params=query,
            request_content_type="application/json" if body is not None else None, request_body=body,
            request_body_text=None if body is None else json.dumps(body), status_code=200, response_body=response,
            response_body_text=json.dumps(response), content_type="application/json", duration_ms=12)
        if seq % 500 == 0:
            conn.commit()
    conn.commit()
    conn.close()
    return sid




def timed(fn) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def alternating(read, detect, rounds: int) -> tuple[float, float, float]:
    """Medians of read, detect and detect/read over rounds whose first side alternates."""
    pairs = []
    for r in range(rounds):
        if r % 2 == 0:
            t_read = timed(read)
            t_detect = timed(detect)
        else:
            t_detect = timed(detect)
            t_read = timed(read)
        pairs.append((t_read, t_detect))
    return (statistics.median(p[0] for p in pairs), statistics.median(p[1] for p in pairs),
            statistics.median(d / r for r, d in pairs))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("sizes", nargs="*", type=int, default=[1000, 5000, 20000])
    parser.add_argument("--keep", help="folder for the generated databases (reused when present)")
    parser.add_argument("--repeat", type=int, default=5, help="rounds of both sides")
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()

    folder = args.keep or tempfile.mkdtemp(prefix="bench-frandle-")
    os.makedirs(folder, exist_ok=True)
    rows = []
    start = peak_memory.start_kib("zorvat.analyzer.frandle")
    try:
        for n in args.sizes:
            path = os.path.join(folder, "session-%d-%d.db" % (n, args.seed))
            if not os.path.exists(path):
                print("generating %d calls ..." % n, file=sys.stderr, flush=True)
                build_db(path, n, args.seed)
            sid = 1
            links = []
            read, detect, ratio = alternating(lambda: frandle._bench_read_calls(path, sid),
                                              lambda: links.append(len(frandle.detect_dependencies(path, sid))),
                                              args.repeat)
            peak = peak_memory.command_kib(["analyze", "deps", "--db", path, "-s", str(sid)]) - start
            rows.append((n, read, detect, ratio, links[-1], peak, rows_bytes(path, sid)))
    finally:
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)

    print("%8s %10s %10s %8s %8s %10s %10s %8s" % ("calls", "read s", "detect s", "x read", "links", "rows MB",
                                                  "peak MB", "x rows"))
    for n, read, detect, ratio, count, peak, size in rows:
        print("%8d %10.3f %10.3f %8.2f %8d %10.1f %10.1f %8.2f" % (n, read, detect, ratio, count,
                                                               size / 2**20, peak / 1024, peak * 1024 / size))
    print("peak: `zorvat analyze deps` above the interpreter's start (%.1f MB); goal < 2x the rows"
          % peak_memory.mib(start))
    print("times: medians over %d rounds of both sides" % args.repeat)
    by_n = {n: detect for n, _, detect, _, _, _, _ in rows}
    if 5000 in by_n and 20000 in by_n:
        print("20000 / 5000 detection time: %.2f (goal <= 5)" % (by_n[20000] / by_n[5000]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
