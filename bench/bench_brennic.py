"""Conversion of one call of a large session, next to the store's read of it.

    python bench/bench_brennic.py [--calls 20000] [--repeat 7]

Builds a recording of an admin back end (list pages, creates, reads, updates
and deletes over a few dozen resources, ids in the paths) in a temporary
database, then times, in one run, in rounds whose order alternates (medians
over the rounds, so drift and bursts of load elsewhere hit every side alike):
  - read:    the store's read of the whole session (get_api_calls),
  - convert: convert_to_analysis_json of one late call of it (which reads the
             session too, then builds the document and designs its cases; the
             database is changed before each round, untimed, so the session
             is read anew as by the first conversion in a process), and
  - gen-env: generate_env_yaml of the session (login detection, contract, skeleton).
Goal: convert within 1.5x read.

Then the peak memory of `zorvat analyze convert` (one call, --stdout) and of
`zorvat analyze convert --gen-env`, each in a child process, above a child that
only starts the interpreter with the command's module, on a session of the
same calls whose list pages hold ten records (about 2 KB a response), next to
the bytes its rows hold. Goal: under 2x the rows.
"""
import argparse
import json
import os
import random
import statistics
import tempfile
import time
from pathlib import Path

import peak_memory
from peak_memory import rows_bytes  # noqa: E402
from zorvat.analyzer import brennic
from zorvat.recorder import db

RESOURCES = [f"res{i}-item" for i in range(40)]
MODULES = ["system", "infra", "bpm", "crm", "mall"]
HEADERS = {"Authorization": "Bearer 3f2a9c1e7b8d4a6f9e0c1b2a3d4e5f60", "tenant-id": "1",
           "Content-Type": "application/json", "Accept": "application/json"}


def _page_item(rid, n, i):
    return {"id": rid + i, "name": f"n{n}-{i}", "code": f"c{n}-{i}", "sort": i, "status": 0,
            "remark": "备注" * 12, "deptId": 100 + i, "createTime": 1700000000000 + n}


def _call(rng, n, page_items=1):
    module = rng.choice(MODULES)
    res = rng.choice(RESOURCES)
    rid = 100000 + rng.randrange(5000)
    base = f"/admin-api/{module}/{res}"
    kind = rng.randrange(5)
    body = None
    query = None
    if kind == 0:
        method, path, query = "GET", base + "/page", {"pageNo": "1", "pageSize": "10", "name": f"n{n}"}
        if page_items == 1:
            data = {"list": [{"id": rid, "name": f"n{n}", "status": 0}], "total": 1}
        else:
            data = {"list": [_page_item(rid, n, i) for i in range(page_items)], "total": page_items * 7}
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


def build(path, calls, page_items=1):
    rng = random.Random(20240601)
    conn = db.init_db(path)
    sid = db.create_session(conn, "bench")
    last = None
    for seq in range(1, calls + 1):
        fields = _call(rng, seq, page_items)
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




def alternating(sides, repeat, prepare=None):
    """Median seconds of each side over `repeat` rounds, the order reversed every
    other round; `prepare[name]`, when given, runs untimed before that side."""
    times = {name: [] for name, _ in sides}
    for r in range(repeat):
        for name, fn in (sides if r % 2 == 0 else sides[::-1]):
            if prepare and name in prepare:
                prepare[name]()
            t0 = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - t0)
    return {name: statistics.median(t) for name, t in times.items()}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--calls", type=int, default=20000)
    ap.add_argument("--repeat", type=int, default=7)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        path = str(Path(tmp) / "bench.db")
        env_path = str(Path(tmp) / "env.yaml")
        t0 = time.perf_counter()
        sid, target = build(path, args.calls)
        print(f"built {args.calls} calls in {time.perf_counter() - t0:.1f}s")

        def read():
            with db.get_connection(path) as conn:
                db.get_api_calls(conn, sid)

        def convert():
            brennic.convert_to_analysis_json(path, session_id=sid, target_call_id=target)

        def gen_env():
            if os.path.exists(env_path):
                os.remove(env_path)  # every run writes a new file, none merges into the last
            brennic.generate_env_yaml(path, sid, env_path)

        rounds = iter(range(10**9))

        def changed():
            # A commit that changes a page, by another connection: the conversion
            # reads the session again, as the first conversion in a process does.
            with db.get_connection(path) as conn:
                conn.execute("UPDATE sessions SET role = ? WHERE id = ?", [f"bench-{next(rounds)}", sid])

        convert()  # warm-up (file cache, module tables)
        gen_env()
        t = alternating([("read", read), ("convert", convert), ("gen-env", gen_env)], args.repeat,
                        prepare={"convert": changed})
        doc = brennic.convert_to_analysis_json(path, session_id=sid, target_call_id=target)
        print(f"store read      : {t['read'] * 1000:8.1f} ms  (medians of {args.repeat} alternating rounds)")
        print(f"conversion      : {t['convert'] * 1000:8.1f} ms  ({len(doc['test_cases'])} cases, "
              f"{len(doc['apis'][0]['dependencies'])} dependencies)")
        print(f"--gen-env       : {t['gen-env'] * 1000:8.1f} ms  ({t['gen-env'] / t['read']:.2f}x read)")
        ratio = t["convert"] / t["read"]
        print(f"ratio           : {ratio:8.2f}x  (goal <= 1.5x) {'OK' if ratio <= 1.5 else 'OVER'}")

        big = str(Path(tmp) / "pages.db")
        big_sid, big_target = build(big, args.calls, page_items=10)
        rows = rows_bytes(big, big_sid)
        start = peak_memory.start_kib("zorvat.analyzer.brennic")
        common = ["--db", big, "-s", str(big_sid), "--call-id", str(big_target)]
        peaks = [("convert", ["analyze", "convert", *common, "--stdout"]),
                 ("--gen-env", ["analyze", "convert", *common, "--gen-env", str(Path(tmp) / "env-big.yaml")])]
        print(f"peak memory above start, {args.calls} calls whose rows hold {rows / 2**20:.1f} MB "
              f"(ten-record list pages; start {peak_memory.mib(start):.1f} MB):")
        for name, words in peaks:
            above = peak_memory.command_kib(words) - start
            share = above * 1024 / rows
            print(f"  {name:<14}: {peak_memory.mib(above):8.1f} MB  ({share:.2f}x the rows; goal < 2x) "
                  f"{'OK' if share < 2 else 'OVER'}")


if __name__ == "__main__":
    main()
