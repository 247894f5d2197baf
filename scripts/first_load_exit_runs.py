"""Runs many times a program that starts daemon threads, each importing one
of the package's native modules for the first time, and ends at once; prints
how the runs ended (-11 a crash, -6 an abort). The exit's wait for the loads
under way (docs/DECISIONS.md, C56) is what it measures.

    python scripts/first_load_exit_runs.py [--runs 3000] [--jobs 8] [--seed N]
                                           [--modules zorvat.analyzer.backend_enrich.ostrel,...]
"""

from __future__ import annotations

import argparse
import collections
import random
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

SCANNERS = [f"zorvat.analyzer.backend_enrich.{m}"
            for m in ("ostrel", "gildrow", "skelbin", "belquin", "mardeck", "ombrith", "istrova", "paldric")]

PROGRAM = """
import importlib, sys, threading, time
import zorvat
for name in sys.argv[1].split(","):
    threading.Thread(target=importlib.import_module, args=(name,), daemon=True).start()
if float(sys.argv[2]):
    time.sleep(float(sys.argv[2]))
"""


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=3000)
    ap.add_argument("--jobs", type=int, default=8)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--modules", default=",".join(SCANNERS))
    args = ap.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(2**32)
    rnd = random.Random(seed)
    # Most runs end at once; some a moment later, when the loads are further on.
    delays = [rnd.choice([0, 0, 0.001, 0.003, 0.01, 0.02]) for _ in range(args.runs)]

    def one(delay: float):
        try:
            r = subprocess.run([sys.executable, "-c", PROGRAM, args.modules, str(delay)], capture_output=True,
                               text=True, timeout=120)
        except subprocess.TimeoutExpired:
            return "hung", ""
        return r.returncode, r.stderr[-200:]

    with ThreadPoolExecutor(args.jobs) as pool:
        results = list(pool.map(one, delays))
    ends = collections.Counter(r for r, _ in results)
    print(f"seed {seed}: {args.runs} runs, {sum(n for r, n in ends.items() if r != 0)} bad {dict(ends)}")
    for status, err in results:
        if status != 0:
            print(f"    first bad end {status}: {err.strip()[-160:]}")
            break


if __name__ == "__main__":
    main()
