"""Forks while another thread makes its first released calls and error
translations, at several delays, each run a fresh process; counts the children
that did not end (all should end).

    python scripts/fork_first_calls.py [--runs 100] [--delays 0,0.005,0.015]
"""
import argparse
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from integration.test_exit_with_threads import FORK_DURING_FIRST_CALLS  # noqa: E402


def run(delay: str) -> int:
    try:
        return subprocess.run([sys.executable, "-c", FORK_DURING_FIRST_CALLS, ".", delay],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60).returncode
    except subprocess.TimeoutExpired:
        return -1


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=100)
    parser.add_argument("--delays", default="0,0.005,0.015")
    args = parser.parse_args()
    for delay in args.delays.split(","):
        with ThreadPoolExecutor(max_workers=4) as pool:
            codes = list(pool.map(run, [delay] * args.runs))
        print(f"delay {float(delay) * 1e3:g} ms: {sum(c != 0 for c in codes)} of {args.runs} children hung")


if __name__ == "__main__":
    main()
