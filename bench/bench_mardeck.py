"""Endpoint index speed against universal-ctags over the same Java tree.

Generates the Spring-style back end of gen_java_tree.py (controllers with class
and method mappings, path variables, request bodies and @PreAuthorize; services
throwing error codes; ErrorCodeConstants interfaces with underscored codes), then
times in one run, sides alternating:
  ctags    ctags -R --languages=Java over the tree (tags to a pipe)
  scan     mardeck.scan_repo: every controller endpoint
  dict     ombrith.build_error_code_index: the error-code dictionary
  codes    ombrith.collect_endpoint_ombrith for every endpoint (controller
           method and, one hop away, the service methods it calls)
The class index the per-endpoint codes need (gildrow) is built once beforehand
and shown for reference only; before the timed rounds the caller reads its
by_simple and every record's imports from Python, as the enrich step does.

Then one controller of 2.5 MB and one of 5 MB (bench/gen_java_tree.big_controller):
  big codes  collect_endpoint_ombrith for every endpoint of the controller

    python bench/bench_mardeck.py                  # 540 resources, about 4,900 files
    python bench/bench_mardeck.py --resources 100 --repeat 3
    python bench/bench_mardeck.py --keep DIR       # keep (and reuse) the generated tree

Goals: scan + dict + codes within 2x the ctags time; the 5 MB controller's
codes within 3x the 2.5 MB one's (linear in the controller's size).
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import gen_java_tree  # noqa: E402
from zorvat.analyzer.backend_enrich import gildrow, mardeck, ombrith  # noqa: E402


def run_ctags(root: str) -> float:
    start = time.perf_counter()
    subprocess.run(["ctags", "-R", "--languages=Java", "-f", "-", root], check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def run_ours(root: str, index) -> tuple[dict, int, int]:
    times = {}
    start = time.perf_counter()
    endpoints = mardeck.scan_repo(root)
    times["scan"] = time.perf_counter() - start

    start = time.perf_counter()
    error_index = ombrith.build_error_code_index(root)
    times["dict"] = time.perf_counter() - start

    # The enrich step knows each endpoint's controller record by its file.
    records = {}
    for recs in index.by_simple.values():
        for rec in recs:
            records.setdefault(rec.file, rec)
    resolved = 0
    start = time.perf_counter()
    for ep in endpoints:
        rec = records.get(ep.file)
        if rec is not None:
            resolved += len(ombrith.collect_endpoint_ombrith(rec, ep.java_method, root, index, error_index).resolved_entries)
    times["codes"] = time.perf_counter() - start
    return times, len(endpoints), resolved


def read_as_a_caller(index) -> None:
    """What a caller reads of the index from Python: every map, every record's imports."""
    for recs in index.by_simple.values():
        for rec in recs:
            rec.imports  # noqa: B018
    for rec in index.by_fqn.values():
        rec.imports  # noqa: B018


def big_controller_codes(size: int) -> tuple[float, int, int]:
    """(seconds, endpoints, resolved codes) of every endpoint's codes of one controller of `size` bytes."""
    tmp = tempfile.mkdtemp(prefix="bench_mardeck_big_")
    try:
        gen_java_tree.big_controller(tmp, size)
        index = gildrow.build_gildrow(tmp)
        read_as_a_caller(index)
        error_index = ombrith.build_error_code_index(tmp)
        endpoints = mardeck.scan_repo(tmp)
        record = index.find("BigController")[0]
        start = time.perf_counter()
        resolved = sum(len(ombrith.collect_endpoint_ombrith(record, ep.java_method, tmp, index, error_index)
                           .resolved_entries) for ep in endpoints)
        return time.perf_counter() - start, len(endpoints), resolved
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--resources", type=int, default=540)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--keep", metavar="DIR", help="generate into DIR (reused when it already holds a tree)")
    ap.add_argument("--big", type=float, default=5.0, help="size in MB of the larger controller (default 5)")
    args = ap.parse_args()
    if shutil.which("ctags") is None:
        print("ctags (universal-ctags) is not installed", file=sys.stderr)
        return 1

    tmp = None
    if args.keep:
        root = args.keep
        if not os.path.isdir(root) or not os.listdir(root):
            gen_java_tree.generate(root, args.resources)
    else:
        tmp = tempfile.mkdtemp(prefix="bench_mardeck_")
        root = os.path.join(tmp, "repo")
        gen_java_tree.generate(root, args.resources)
    try:
        files = sum(1 for _, _, names in os.walk(root) for n in names if n.endswith(".java"))
        start = time.perf_counter()
        index = gildrow.build_gildrow(root)
        gildrow_time = time.perf_counter() - start
        read_as_a_caller(index)

        # One warm-up of each side (file cache), then alternating rounds.
        run_ctags(root)
        run_ours(root, index)
        ctags_t, ours = [], {"scan": [], "dict": [], "codes": []}
        count = resolved = 0
        for i in range(args.repeat):
            order = [0, 1] if i % 2 == 0 else [1, 0]
            for side in order:
                if side == 0:
                    ctags_t.append(run_ctags(root))
                else:
                    times, count, resolved = run_ours(root, index)
                    for k, v in times.items():
                        ours[k].append(v)
        ct = statistics.median(ctags_t)
        med = {k: statistics.median(v) for k, v in ours.items()}
        total = sum(med.values())
        print(f"tree: {files} .java files, {count} endpoints, {resolved} resolved error codes; "
              f"median of {args.repeat} rounds")
        print(f"{'step':<28}{'seconds':>10}{'x ctags':>10}{'endpoints/s':>14}")
        rows = [("ctags -R --languages=Java", ct), ("scan_repo", med["scan"]),
                ("build_error_code_index", med["dict"]), ("codes of every endpoint", med["codes"]),
                ("scan + dict + codes", total)]
        for name, t in rows:
            rate = "" if t is ct else f"{count / t:,.0f}"
            print(f"{name:<28}{t:>10.3f}{t / ct:>10.2f}{rate:>14}")
        print(f"{'(gildrow, reference)':<28}{gildrow_time:>10.3f}{gildrow_time / ct:>10.2f}")
        goal = total <= 2 * ct
        print(f"goal scan + dict + codes <= 2x ctags: {'met' if goal else 'NOT met'} ({total / ct:.2f}x)")

        big = int(args.big * 1e6)
        half_t, half_n, _ = big_controller_codes(big // 2)  # warm-up
        rounds = []
        for i in range(3):
            sizes = (big // 2, big) if i % 2 == 0 else (big, big // 2)
            got = {sz: big_controller_codes(sz) for sz in sizes}
            rounds.append((got[big // 2], got[big]))
        half_t = statistics.median(r[0][0] for r in rounds)
        full_t = statistics.median(r[1][0] for r in rounds)
        (_, half_n, half_codes), (_, full_n, full_codes) = rounds[0]
        print(f"one controller: {big / 2e6:.1f} MB, {half_n} endpoints, {half_codes} codes: {half_t:.3f} s; "
              f"{big / 1e6:.1f} MB, {full_n} endpoints, {full_codes} codes: {full_t:.3f} s (median of 3)")
        ratio = full_t / half_t
        print(f"goal {big / 1e6:.1f} MB <= 3x {big / 2e6:.1f} MB: {'met' if ratio <= 3 else 'NOT met'} ({ratio:.2f}x)")
        return 0
    finally:
        if tmp:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
