"""Peak memory of `zorvat baseline-check` on one sample of a large session, and
of `zorvat sessions` (text and --json) on the same database, next to the bytes
the session's rows hold.

    python bench/bench_baseline_check.py            # N = 2500, 10000
    python bench/bench_baseline_check.py 5000       # other sizes
    python bench/bench_baseline_check.py --keep DIR # keep (and reuse) the generated databases

The session is the realistic one of bench_frandle (list pages of 20 to 100
records, details, updates and deletes referring back to them, noise hosts).
Each peak is a child's ru_maxrss above a child that only starts the
interpreter with the command's module.

Goal: every peak under 2x the session's row bytes.
"""

from __future__ import annotations

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import peak_memory  # noqa: E402
from bench_frandle import build_db  # noqa: E402
from peak_memory import rows_bytes  # noqa: E402


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("sizes", nargs="*", type=int, default=[2500, 10000])
    ap.add_argument("--keep", help="folder for the generated databases (reused when present)")
    args = ap.parse_args()
    with peak_memory.bench_folder(args.keep, "bench_baseline_check_") as folder:
        check_start = peak_memory.start_kib("zorvat.analyzer.morvessa")
        list_start = peak_memory.start_kib("zorvat.analyzer.hobbart")
        rows = []
        for n in args.sizes:
            path = os.path.join(folder, "check-%d.db" % n)
            sid = 1
            if not os.path.exists(path):
                sid = build_db(path, n, seed=11)
            manifest = os.path.join(folder, "manifest-%d.json" % n)
            with open(manifest, "w", encoding="utf-8") as f:
                json.dump({"samples": [{"name": "bench", "db_path": path, "session_id": sid}]}, f)
            size = rows_bytes(path, sid)
            check = peak_memory.command_kib(["baseline-check", "--manifest", manifest]) - check_start
            text = peak_memory.command_kib(["sessions", "--db", path]) - list_start
            as_json = peak_memory.command_kib(["sessions", "--db", path, "--json"]) - list_start
            rows.append((n, size, check, text, as_json))

    print("%8s %9s %15s %8s %15s %17s" % ("calls", "rows MB", "check peak MB", "x rows", "sessions MB",
                                          "sessions json MB"))
    for n, size, check, text, as_json in rows:
        print("%8d %9.1f %15.1f %7.2fx %15.1f %17.1f" % (n, size / 2**20, check / 1024, check * 1024 / size,
                                                          text / 1024, as_json / 1024))
    print("peaks above the interpreter's start with the command's module; goal < 2x the rows")
    return 0


if __name__ == "__main__":
    sys.exit(main())
