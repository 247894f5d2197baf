"""Conversion of one call of a large session, next to the store's read of it.

    python bench/bench_brennic.py [--calls 20000] [--repeat 5]

Builds a recording of an admin back end (list pages, creates, reads, updates
and deletes over a few dozen resources, ids in the paths) in a temporary
database, then times, in one run:
  - read:    the store's read of the whole session (get_api_calls), and
  - convert: convert_to_analysis_json of one late call of it (which reads the
             session too, then builds the document and designs its cases).
Goal: convert within 1.5x read.
"""
import argparse
import json
import random
import statistics
import tempfile
import time
from pathlib import Path

from zorvat.analyzer import brennic
from zorvat.recorder import db

RESOURCES = [f"res{i}-item" for i in range(40)]
MODULES = ["system", "infra", "bpm", "crm", "mall"]
HEADERS = {"Authorization": "Bearer 3f2a9c1e7b8d4a6f9e0c1b2a3d4e5f60", "tenant-id": "1",
           "Content-Type": "application/json", "Accept": "application/json"}


def _call(rng, n):
    module = rng.choice(MODULES)
    res = rng.choice(RESOURCES)
    rid = 100000 + rng.randrange(5000)
    base = f"/admin-api/{module}/{res}"
    kind = rng.randrange(5)
    body = None
    query = None
    if kind == 0:
        method, path, query = "GET", base + "/page", {"pageNo": "1", "pageSize": "10", "name": f"n{n}"}
        data = {"list": [{"id": rid, "name": f"n{n}", "status": 0}], "total": 1}
    elif kind == 1:
        method, path = "POST", base + "/create"
        body = {"name": f"名称{n}", "code": f"c{n}", "sort": n % 10, "status": 0, "remark": "x" * 20}
        data = rid
    elif kind == 2:
        method, path = "GET", f"{base}/get/{rid}"
        data = {"id": rid, "name": f"n{n}", "code": f"c{n}", "sort": 1, "createTime": 1700000000000}
    elif kind == 3:
        method, path = "PUT", f"{base}/update/{rid}"
        body = {"id": rid, "name": f"名称{n}", "code": f"c{n}", "sort": 2, "status": 1}
        data = True
    else:
        method, path, query = "DELETE", base + "/delete", {"id": str(rid)}
        data = True
    response = {"code": 0, "data": data, "msg": ""}
    return dict(method=method, scheme="http", host="127.0.0.1:48080", path=path, query_params=query,
                request_content_type="application/json" if body else None, request_headers=HEADERS,
                request_body=body, request_body_text=json.dumps(body, ensure_ascii=False) if body else None,
                status_code=200, response_body=response,
                response_body_text=json.dumps(response, ensure_ascii=False),
                response_headers={"Content-Type": "application/json"}, content_type="application/json",
                duration_ms=8, test_id=None, actor="admin")


def build(path, calls):
    rng = random.Random(20240601)
    conn = db.init_db(path)
    sid = db.create_session(conn, "bench")
    last = None
    for seq in range(1, calls + 1):
        fields = _call(rng, seq)
        if seq == calls // 2:  # the write that prepared the target's record
            fields["method"], fields["path"] = "PUT", "/admin-api/system/res1-item/update/100042"
        if seq == calls - 10:  # the target: an update of a record changed earlier
            fields["method"], fields["path"] = "PUT", "/admin-api/system/res1-item/update/100042"
            fields["request_body"] = {"id": 100042, "name": "x", "code": "y", "sort": 1, "status": 0}
        cid = db.insert_api_call(conn, sid, seq, **fields)
        if seq == calls - 10:
            last = cid
    conn.commit()
    conn.close()
    return sid, last


def timed(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--calls", type=int, default=20000)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        path = str(Path(tmp) / "bench.db")
        t0 = time.perf_counter()
        sid, target = build(path, args.calls)
        print(f"built {args.calls} calls in {time.perf_counter() - t0:.1f}s")

        def read():
            with db.get_connection(path) as conn:
                db.get_api_calls(conn, sid)

        def convert():
            brennic.convert_to_analysis_json(path, session_id=sid, target_call_id=target)

        convert()  # warm-up (file cache, module tables)
        read_s = timed(read, args.repeat)
        conv_s = timed(convert, args.repeat)
        doc = brennic.convert_to_analysis_json(path, session_id=sid, target_call_id=target)
        print(f"store read      : {read_s * 1000:8.1f} ms")
        print(f"conversion      : {conv_s * 1000:8.1f} ms  ({len(doc['test_cases'])} cases, "
              f"{len(doc['apis'][0]['dependencies'])} dependencies)")
        ratio = conv_s / read_s
        print(f"ratio           : {ratio:8.2f}x  (goal <= 1.5x) {'OK' if ratio <= 1.5 else 'OVER'}")


if __name__ == "__main__":
    main()
