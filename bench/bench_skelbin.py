"""Request-body and response resolution of a whole back end against building its class index.

Generates the Spring-style back end of gen_java_tree.py (about 5,000 files), finds
its controller endpoints once (mardeck, not timed), then times in each round, as
one enrich pass does it:
  index      gildrow.build_gildrow over the tree (its reading and scanning runs on
             several threads, so its processor time is shown beside its wall time)
  cached     gildrow.load_index of the cache file save_index wrote of it
  read       the caller reading by_simple and every record's imports from Python
             (after which the index is the host's, and every lookup reads it)
  dtos       skelbin.resolve_dto of every endpoint's request-body class, with the
             controller file's imports and package as hints and the endpoint's
             validation groups as the filter (the pass's reuse starts empty)
  responses  belquin.resolve_response of every endpoint's return type, one
             wrapper cache shared by the pass (starting empty)

    python bench/bench_skelbin.py                   # 540 resources, 5 rounds
    python bench/bench_skelbin.py --resources 200 --rounds 3
    python bench/bench_skelbin.py --keep DIR        # keep (and reuse) the generated tree

Goals: resolving all DTOs of the tree, after the caller read the index, costs
less than building the index (both in processor time and in wall time; the
resolution runs on one thread); the cached load is at least 10x faster than the
cold build.
"""

from __future__ import annotations

import argparse
import gc
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import gen_java_tree  # noqa: E402

from zorvat.analyzer.backend_enrich import belquin, gildrow, mardeck, skelbin  # noqa: E402


def requests_of(endpoints, index):
    """(class name, hints, groups) of every endpoint with a request body, and
    (return type, hints) of every endpoint."""
    dtos, returns = [], []
    for ep in endpoints:
        owner = index.by_fqn.get(f"{ep.package}.{ep.class_name}" if ep.package else ep.class_name)
        imports = list(owner.imports) if owner is not None else None
        hints = {"importing_file_imports": imports, "importing_file_package": ep.package}
        if ep.request_body is not None:
            groups = list(ep.request_body.validation_groups) or None
            dtos.append((ep.request_body.type_name, hints, groups))
        returns.append((ep.return_type_raw, {"hint_imports": imports, "hint_package": ep.package}))
    return dtos, returns


def clocks():
    return time.perf_counter(), time.process_time()


def one_pass(root, dtos, returns, cache_file):
    """(wall, cpu) of the index build, the DTOs, the responses, the cached load and
    the caller's reading, and counts."""
    def span(a, b):
        return tuple(b[i] - a[i] for i in range(2))

    gc.collect()
    c0 = clocks()
    index = gildrow.build_gildrow(root)
    c1 = clocks()
    loaded = gildrow.load_index(cache_file)
    c2 = clocks()
    del loaded
    for records in index.by_simple.values():
        for r in records:
            r.imports  # noqa: B018
    c3 = clocks()
    found = 0
    for name, hints, groups in dtos:
        found += skelbin.resolve_dto(name, root, index, groups_filter=groups, **hints) is not None
    c4 = clocks()
    cache = {}
    wrapped = 0
    for raw, hints in returns:
        wrapped += belquin.resolve_response(raw, root, index, cache, **hints).wrapper is not None
    c5 = clocks()
    spans = [span(c0, c1), span(c3, c4), span(c4, c5), span(c1, c2), span(c2, c3)]
    return spans, found, wrapped, len(cache)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--resources", type=int, default=540)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--keep", metavar="DIR", help="generate into DIR (reused when it exists)")
    args = ap.parse_args()

    tmp = None
    if args.keep:
        root = os.path.abspath(args.keep)
        if not os.path.isdir(root):
            gen_java_tree.generate(root, args.resources, args.seed)
    else:
        tmp = tempfile.mkdtemp(prefix="bench_skelbin_")
        root = os.path.join(tmp, "backend")
        gen_java_tree.generate(root, args.resources, args.seed)
    try:
        files = sum(1 for _ in gildrow.build_gildrow(root).by_fqn)
        endpoints = mardeck.scan_repo(root)
        dtos, returns = requests_of(endpoints, gildrow.build_gildrow(root))
        cache_file = os.path.join(tmp, "gildrow.json") if tmp else os.path.join(root, ".bench-gildrow.json")
        gildrow.save_index(gildrow.build_gildrow(root), cache_file)
        one_pass(root, dtos, returns, cache_file)  # warm the file cache
        passes = []
        for _ in range(args.rounds):
            spans, found, wrapped, wrappers = one_pass(root, dtos, returns, cache_file)
            passes.append(spans)
        # medians per step and clock
        med = [[statistics.median(p[step][clock] for p in passes) for clock in range(2)] for step in range(5)]
        print(f"tree: {files} indexed types, {len(endpoints)} endpoints, {len(dtos)} request bodies "
              f"({found} resolved), {len(returns)} return types ({wrapped} wrapped, {wrappers} wrapper classes); "
              f"medians of {args.rounds} passes")
        print(f"{'step':<12}{'calls':>8}{'wall ms':>10}{'cpu ms':>10}{'wall us/call':>14}")
        for name, calls, (wall, cpu) in zip(("index", "dtos", "responses", "cached", "read"),
                                            (1, len(dtos), len(returns), 1, 1), med):
            print(f"{name:<12}{calls:>8}{wall * 1e3:>10.1f}{cpu * 1e3:>10.1f}{wall / max(1, calls) * 1e6:>14.1f}")
        (b_wall, b_cpu), (d_wall, d_cpu) = med[0], med[1]
        for clock, d, b in (("cpu", d_cpu, b_cpu), ("wall", d_wall, b_wall)):
            ratio = d / b if b else float("inf")
            print(f"dtos / index ({clock}) = {ratio:.2f} (goal < 1: {'met' if ratio < 1 else 'NOT met'})")
        cold_cached = b_wall / med[3][0]
        print(f"index / cached (wall) = {cold_cached:.1f} (goal >= 10: {'met' if cold_cached >= 10 else 'NOT met'})")
    finally:
        if tmp:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
