"""Converting every call of a session one by one in one process: the cost of
one conversion as the session grows.

    python bench/bench_convert.py [--sizes 500,2000,8000] [--stride 1]

For each size a recording of an admin back end is built (the generator of
bench_brennic), then `convert_to_analysis_json` runs for every call of it in
recording order (with `--stride K`, every K-th call only), in one process, as
a script that converts a whole session does. Printed: the cost per call at
each size and its ratio to the smallest size's.
Goal: per call at the largest size <= 1.5x per call at the smallest.
"""
import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_brennic import build  # noqa: E402
from zorvat.analyzer import brennic  # noqa: E402
from zorvat.recorder import db  # noqa: E402


def per_call(path: str, sid: int, stride: int) -> tuple[float, int]:
    with db.get_connection(path) as conn:
        ids = [c["id"] for c in db.get_api_calls(conn, sid)][::stride]
    start = time.perf_counter()
    for cid in ids:
        brennic.convert_to_analysis_json(path, session_id=sid, target_call_id=cid)
    return (time.perf_counter() - start) / len(ids), len(ids)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", default="500,2000,8000")
    ap.add_argument("--stride", type=int, default=1)
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    with tempfile.TemporaryDirectory() as tmp:
        # Warm-up on a database of its own (module tables, first-use imports),
        # so the first size pays no more than the others.
        warm = str(Path(tmp) / "warm.db")
        per_call(warm, build(warm, 50)[0], 1)
        results = []
        for n in sizes:
            path = str(Path(tmp) / f"convert-{n}.db")
            sid, _ = build(path, n)
            cost, done = per_call(path, sid, args.stride)
            results.append((n, cost, done))
        base = results[0][1]
        print(f"{'calls':>7} {'converted':>10} {'per call':>10} {'vs ' + str(sizes[0]):>9}")
        for n, cost, done in results:
            print(f"{n:7d} {done:10d} {cost * 1000:8.2f}ms {cost / base:8.2f}x")
        ratio = results[-1][1] / base
        print(f"ratio per call {sizes[-1]} / {sizes[0]}: {ratio:.2f}x  (goal <= 1.5x) {'OK' if ratio <= 1.5 else 'OVER'}")


if __name__ == "__main__":
    main()
