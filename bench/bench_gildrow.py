"""The class index of a generated Spring back end, next to universal-ctags over the same tree.

    python bench/bench_gildrow.py [--resources 540] [--repeat 5] [--tree DIR]

Writes the tree of bench/gen_java_tree.py (about 5,000 .java files, 15 MB; or
uses --tree), then times in one run, in alternating order so that load on the
machine falls on both sides alike:
  - ctags:  `ctags -R --languages=Java -f TAGS TREE` (Debian's universal-ctags),
  - cold:   build_gildrow(TREE), walking, reading, decoding and scanning every file,
  - cached: load_index(CACHE) of the cache file that save_index wrote.
Prints medians and the ratios. Goals: cold / ctags below 1.0; cold / cached at
least 10.

Then, on indexes loaded from that cache file, the cost of one Gildrow.find (every
simple name in turn) and of one record == record, before and after the caller has
read every map and every record's imports from Python, and of find on a second
index nobody read. Goal: after / before within 2x (the cost of a call follows
what it reads, not what the process has read).
"""
import argparse
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import gen_java_tree  # noqa: E402

from zorvat.analyzer.backend_enrich import gildrow  # noqa: E402


def timed(fn):
    t = time.perf_counter()
    result = fn()
    return time.perf_counter() - t, result


def per_call(fn, calls, rounds=5):
    """Median over `rounds` of the time of fn() divided by `calls`, in microseconds."""
    spans = []
    for _ in range(rounds):
        t = time.perf_counter()
        fn()
        spans.append((time.perf_counter() - t) / calls * 1e6)
    return statistics.median(spans)


def lookup_costs(cache):
    """find and == per call before and after every map and list was read from Python."""
    index, other, untouched = (gildrow.load_index(cache) for _ in range(3))
    names = list(gildrow.load_index(cache).by_simple)
    first_find, _ = timed(lambda: index.find(names[0]))
    other.find(names[0])
    a = index.find(names[-1])[0]
    b = other.find(names[-1])[0]
    assert a == b and a is not b

    def finds():
        for n in names:
            index.find(n)

    def equals():
        for _ in range(10_000):
            a == b  # noqa: B015

    out = {"first find (maps become the host's)": (first_find * 1e6, None)}
    before = {"find": per_call(finds, len(names)), "==": per_call(equals, 10_000)}
    # The caller reads every map and every record's imports.
    for idx in (index, other):
        for records in idx.by_simple.values():
            for r in records:
                r.imports
        for r in idx.by_fqn.values():
            r.imports
    after = {"find": per_call(finds, len(names)), "==": per_call(equals, 10_000)}
    untouched.find(names[0])
    untouched_find = per_call(lambda: [untouched.find(n) for n in names], len(names))
    return before, after, untouched_find, first_find * 1e6


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--resources", type=int, default=540)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--tree", help="an existing tree instead of a generated one")
    args = ap.parse_args()

    ctags = shutil.which("ctags")
    if not ctags:
        sys.exit("ctags not found (Debian: apt-get install universal-ctags)")

    with tempfile.TemporaryDirectory(prefix="bench_gildrow_") as tmp:
        tmp = Path(tmp)
        if args.tree:
            tree = Path(args.tree)
            files = sum(1 for _ in tree.rglob("*.java"))
            size = sum(p.stat().st_size for p in tree.rglob("*.java"))
        else:
            tree = tmp / "tree"
            files, size = gen_java_tree.generate(tree, args.resources)
        tags = tmp / "tags"
        cache = tmp / "cache" / "gildrow.json"

        def run_ctags():
            subprocess.run([ctags, "-R", "--languages=Java", "-f", str(tags), str(tree)], check=True)

        # Warm-up: the file cache holds the tree for every side.
        run_ctags()
        index = gildrow.build_gildrow(tree)
        gildrow.save_index(index, cache)
        records = sum(len(v) for v in index.by_simple.values())

        times = {"ctags": [], "cold": [], "cached": []}
        keep = []
        for k in range(args.repeat):
            order = ["ctags", "cold", "cached"] if k % 2 == 0 else ["cached", "cold", "ctags"]
            for side in order:
                if side == "ctags":
                    dt, _ = timed(run_ctags)
                elif side == "cold":
                    dt, built = timed(lambda: gildrow.build_gildrow(tree))
                    keep.append(built)
                else:
                    dt, loaded = timed(lambda: gildrow.load_index(cache))
                    keep.append(loaded)
                times[side].append(dt)
            keep.clear()
        assert loaded == index and built == index
        costs = lookup_costs(cache)

    med = {k: statistics.median(v) for k, v in times.items()}
    print(f"tree: {files} files, {size / 1e6:.1f} MB; index: {records} records; "
          f"cache file {cache.name}; median of {args.repeat}")
    print(f"| {'side':<40} | {'median s':>9} | {'min s':>8} |")
    print(f"|{'-' * 42}|{'-' * 11}|{'-' * 10}|")
    for side, label in (("ctags", "ctags -R --languages=Java"), ("cold", "build_gildrow (cold)"),
                        ("cached", "load_index (cache file)")):
        print(f"| {label:<40} | {med[side]:>9.4f} | {min(times[side]):>8.4f} |")
    print(f"cold / ctags  = {med['cold'] / med['ctags']:.2f}   (goal: below 1.0)")
    print(f"cold / cached = {med['cold'] / med['cached']:.1f}   (goal: at least 10)")

    before, after, untouched_find, first_find = costs
    print()
    print(f"per call, {records} records (median of 5 rounds):")
    print(f"| {'call':<40} | {'before us':>9} | {'after us':>9} | {'after/before':>12} |")
    print(f"|{'-' * 42}|{'-' * 11}|{'-' * 11}|{'-' * 14}|")
    for call in ("find", "=="):
        ratio = after[call] / before[call]
        print(f"| {'Gildrow.find' if call == 'find' else 'ClassRecord == ClassRecord':<40} | {before[call]:>9.3f} | "
              f"{after[call]:>9.3f} | {ratio:>12.2f} |")
    print(f"| {'find on an index nobody read':<40} | {before['find']:>9.3f} | {untouched_find:>9.3f} | "
          f"{untouched_find / before['find']:>12.2f} |")
    print(f"first find on a loaded index: {first_find:.0f} us (once per index)")
    worst = max(after["find"] / before["find"], after["=="] / before["=="], untouched_find / before["find"])
    print(f"after / before at most {worst:.2f}   (goal: within 2x)")


if __name__ == "__main__":
    main()
