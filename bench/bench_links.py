"""Peak memory of `zorvat analyze links` (text and --json) for one call of a
large session, next to the bytes the session's rows hold.

    python bench/bench_links.py                 # N = 2500, 10000
    python bench/bench_links.py 5000            # other sizes
    python bench/bench_links.py --keep DIR      # keep (and reuse) the generated databases
    python bench/bench_links.py --small 20000   # small calls (pages of 1 to 3 short records)

The session is the realistic one of bench_frandle (list pages of 20 to 100
records, details, updates and deletes referring back to them, noise hosts);
its links are detected once, and the view is asked for the last call that has
stored links. With `--small` the session's calls are small (list pages of 1
to 3 records of 2 to 4 fields, a few hundred bytes a call), where what the
view keeps per call weighs most against the rows. Each peak is a child's ru_maxrss above a child that only starts
the interpreter with the command's module, beside the time the store takes to
read the whole session (the read the view must not hold in memory at once).

Goal: the peak of both forms under 2x the session's row bytes.
"""

from __future__ import annotations

import argparse
import os
import sqlite3
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import peak_memory  # noqa: E402
from bench_frandle import build_db  # noqa: E402
from peak_memory import rows_bytes  # noqa: E402
from zorvat.analyzer import frandle  # noqa: E402
from zorvat.recorder import db as store  # noqa: E402


def target_call(path: str, sid: int) -> int:
    """The last call of the session with stored links."""
    with sqlite3.connect(path) as conn:
        row = conn.execute("SELECT max(target_call_id) FROM param_links WHERE session_id = ?", (sid,)).fetchone()
    if not row or row[0] is None:
        raise SystemExit("the generated session has no links")
    return int(row[0])


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("sizes", nargs="*", type=int, default=[2500, 10000])
    ap.add_argument("--keep", help="folder for the generated databases (reused when present)")
    ap.add_argument("--small", action="store_true", help="small calls: pages of 1 to 3 short records")
    args = ap.parse_args()
    with peak_memory.bench_folder(args.keep, "bench_links_") as folder:
        start = peak_memory.start_kib("zorvat.analyzer.quellot")
        rows = []
        for n in args.sizes:
            path = os.path.join(folder, "links-%s%d.db" % ("small-" if args.small else "", n))
            if not os.path.exists(path):
                sid = build_db(path, n, seed=11, small=args.small)
                frandle.detect_dependencies(path, sid)
            with store.get_connection(path) as conn:
                sid = store.hobbart(conn)[0]["id"]
                t0 = time.perf_counter()
                store.get_api_calls(conn, sid)
                read = time.perf_counter() - t0
            call = target_call(path, sid)
            size = rows_bytes(path, sid)
            words = ["analyze", "links", "--db", path, "--call-id", str(call)]
            text_peak = peak_memory.command_kib(words) - start
            json_peak = peak_memory.command_kib(words + ["--json"]) - start
            rows.append((n, size, read, text_peak, json_peak))
    print("%8s %9s %9s %12s %8s %12s %8s" % ("calls", "rows MB", "read s", "text peak MB", "x rows",
                                            "json peak MB", "x rows"))
    for n, size, read, text_peak, json_peak in rows:
        print("%8d %9.1f %9.2f %12.1f %7.2fx %12.1f %7.2fx" % (
            n, size / 2**20, read, text_peak / 1024, text_peak * 1024 / size, json_peak / 1024,
            json_peak * 1024 / size))
    print("peak: `zorvat analyze links` above the interpreter's start (%.1f MB); goal < 2x the rows"
          % peak_memory.mib(start))
    return 0


if __name__ == "__main__":
    sys.exit(main())
