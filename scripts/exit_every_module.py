"""Runs the program of
tests/integration/test_exit_with_threads.py::test_threads_inside_every_long_call_of_every_module_at_exit
many times, one module at a time (daemon threads inside that module's long
calls when the program ends), and prints per module how the runs ended (-11
is a crash, -6 an abort) and the copies writers left beside their targets.

    python scripts/exit_every_module.py [--runs 100] [--jobs 4] [--modules brennic,quorley] [--end exit|fall]
                                        [--together]

With --together each run has threads in every chosen module at once (the
suite's test), and one line sums the runs.
"""

from __future__ import annotations

import argparse
import collections
import os
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

TESTS = Path(__file__).resolve().parent.parent / "tests"
sys.path.insert(0, str(TESTS))
sys.path.insert(0, str(TESTS / "integration"))

import module_calls  # noqa: E402
import test_exit_with_threads as t  # noqa: E402


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=100)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--limit", type=float, default=60.0)
    ap.add_argument("--modules", default="", help="last words of module names (all when empty)")
    ap.add_argument("--end", choices=["exit", "fall"], default="exit")
    ap.add_argument("--together", action="store_true")
    args = ap.parse_args()
    statement, status = t.ENDINGS["sys.exit(3)" if args.end == "exit" else "falls off the end"]
    script = t.every_module_script(statement)
    wanted = [w for w in args.modules.split(",") if w]
    modules = [m for m in module_calls.LONG if not wanted or m.rsplit(".", 1)[-1] in wanted]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(TESTS), str(TESTS / "integration")]))
    root = Path(tempfile.mkdtemp(prefix="exit_every_module_"))
    groups = [",".join(modules)] if args.together else modules
    try:
        run_groups(args, groups, script, status, env, root)
    finally:
        shutil.rmtree(root, ignore_errors=True)


def run_groups(args, groups, script, status, env, root) -> None:
    for index, module in enumerate(groups):
        work = module_calls.make_work(root / str(index))

        def one(i: int):
            try:
                r = subprocess.run([sys.executable, "-c", script, str(work), module, str(0.2 + (i % 4) / 10)],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env,
                                   timeout=args.limit)
            except subprocess.TimeoutExpired:
                return "hung", ""
            return r.returncode, r.stderr[-200:]

        with ThreadPoolExecutor(max_workers=args.jobs) as pool:
            results = list(pool.map(one, range(args.runs)))
        ends = collections.Counter(r for r, _ in results)
        bad = sum(n for r, n in ends.items() if r != status)
        first = next((e for r, e in results if r != status), "")
        left = t.left_copies(work)
        print(f"{module if not args.together else 'all modules':45} {args.runs} runs: {bad} bad {dict(ends)}; copies left: {len(left)}"
              + (f"\n    {first.strip()[-160:]}" if first else ""), flush=True)


if __name__ == "__main__":
    main()
