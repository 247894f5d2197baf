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


if __name__ == "__main__":
    main()
