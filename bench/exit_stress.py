"""Runs the exit and fork programs of tests/integration/test_exit_with_threads.py
many times and prints how each run ended: the proof over thousands of runs that
the tests themselves only sample.

    python bench/exit_stress.py [--runs 200] [--jobs 4] [--cases join,lock,...]

Cases: the exit-handler cases (join, lock, thread pool, import), "daemon"
(daemon threads in released calls at sys.exit), "fork late" (a fork inside a
late exit handler), "command --d" / "command --db" (daemon threads running a
command entry; "... io" with standard output captured in a StringIO) and
"first errors" (released calls failing for the first time as the program
ends), "long calls" (threads inside long released calls while exit() runs
the static destructors of the loaded libraries), "fork busy" (forks while
the parent's threads are inside every kind of released call). A run counts
as bad when its status is not the program's own or it takes longer than the
limit.
"""

from __future__ import annotations

import argparse
import collections
import os
import subprocess
import sys
import tempfile
import textwrap
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

TESTS = Path(__file__).resolve().parent.parent / "tests"
sys.path.insert(0, str(TESTS))
sys.path.insert(0, str(TESTS / "integration"))

import test_exit_with_threads as t  # noqa: E402


def scripts() -> dict[str, tuple[str, int]]:
    out = {}
    for case, (before, start) in t.HANDLER_CASES.items():
        out[case] = (textwrap.dedent(before) + t.WORKERS + textwrap.dedent(start) + textwrap.dedent("""
            time.sleep(0.3 + (os.getpid() % 7) / 20)
            sys.exit(3)
        """), 3)
    out["daemon"] = (t.WORKERS + "start_workers(RELEASING + (console,))\n"
                     "time.sleep(0.05 + (os.getpid() % 7) / 50)\nsys.exit(3)\n", 3)
    for flag in ("--d", "--db"):
        for name, capture in (("", ""), (" io", "import io\nsys.stdout = io.StringIO()\n")):
            out[f"command {flag}{name}"] = (t.WORKERS + f"sys.argv[1] = {flag!r}\n" + capture + textwrap.dedent("""
            start_workers((sessions, sessions))
            time.sleep(0.05 + (os.getpid() % 7) / 50)
            sys.exit(3)
            """), 3)
    out["first errors"] = (t.WORKERS + t.FIRST_ERRORS_AT_EXIT, 3)
    out["long calls"] = (t.WORKERS + t.LONG_CALLS_AT_EXIT, 3)
    out["fork late"] = (t.FORK_LATE + t.WORKERS + "start_workers((quiet,))\ntime.sleep(0.2)\nsys.exit(3)\n", 3)
    out["fork busy"] = (t.WORKERS + t.FORK_WHILE_BUSY, 4)
    return out


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=200)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--limit", type=float, default=20.0)
    ap.add_argument("--cases", default="")
    args = ap.parse_args()
    work = Path(tempfile.mkdtemp(prefix="exit_stress_"))
    t.make_work(work)
    all_scripts = scripts()
    chosen = [c for c in args.cases.split(",") if c] or list(all_scripts)
    env = dict(os.environ, PYTHONPATH=str(TESTS))

    def one(script: str) -> tuple[object, float]:
        started = time.monotonic()
        try:
            r = subprocess.run([sys.executable, "-c", script, str(work)], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, env=env, timeout=args.limit)
            return r.returncode, time.monotonic() - started
        except subprocess.TimeoutExpired:
            return "hung", args.limit

    for case in chosen:
        script, status = all_scripts[case]
        with ThreadPoolExecutor(max_workers=args.jobs) as pool:
            results = list(pool.map(lambda _: one(script), range(args.runs)))
        ends = collections.Counter(r for r, _ in results)
        slowest = max(s for _, s in results)
        bad = sum(n for r, n in ends.items() if r != status)
        print(f"{case:14} {args.runs} runs: {bad} bad; statuses {dict(ends)}; slowest {slowest:.1f}s", flush=True)


if __name__ == "__main__":
    main()
