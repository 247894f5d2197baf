"""Ctrl+C (and a SIGTERM whose handler calls sys.exit) during long core work:
deps on a 20,000-call session, an export of 80,000 cases, a report of 80,000
calls, each as a command and through the Python API. For each: the time from
the signal to the process's end, its status, its standard error's last line
and line count, and whether the data is as before (no output file, the links
table unchanged).

    python scripts/interrupt_runs.py [--runs 5] [--keep DIR]
"""
from __future__ import annotations

import argparse
import os
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

BENCH = Path(__file__).resolve().parent.parent / "bench"
sys.path.insert(0, str(BENCH))

API = """
import signal, sys
kind, args = sys.argv[1], sys.argv[2:]
if args[-1] == "exit":
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(7))
args = args[:-1]
print("ready", flush=True)
if kind == "deps":
    from zorvat.analyzer import frandle
    frandle.detect_dependencies(args[0], int(args[1]))
elif kind == "export":
    from zorvat.analyzer import plinvo
    plinvo.format_cases_as_csv(args[0]) if hasattr(plinvo, "format_cases_as_csv") else plinvo.format_cases_as_json(args[0])
else:
    from zorvat.analyzer import quorley
    quorley.generate_report(args[0], int(args[1]), output_path=args[2])
"""


def make_inputs(root: Path) -> dict:
    import bench_frandle
    import bench_report
    import bench_export

    deps_db = root / "deps.db"
    if not deps_db.exists():
        bench_frandle.build_db(str(deps_db), 20000, 1)
    report_db = root / "report.db"
    if not report_db.exists():
        bench_report.generate(str(report_db), 80000, 8000)
    project = root / "export" / "api_tests"
    if not project.exists():
        bench_export.MODULES, bench_export.SUITES, bench_export.CASES = 80, 10, 100  # 80,000 cases
        bench_export.generate(root / "export")
    return {"deps": deps_db, "report": report_db, "export": project}


def links(db: Path) -> int:
    with sqlite3.connect(db) as conn:
        return conn.execute("SELECT count(*) FROM param_links").fetchone()[0]


def once(args: list[str], delay: float, sig: int) -> tuple[int, float, str]:
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    time.sleep(delay)
    sent = time.perf_counter()
    proc.send_signal(sig)
    _, err = proc.communicate(timeout=120)
    return proc.returncode, time.perf_counter() - sent, err


def full_time(args: list[str]) -> float:
    start = time.perf_counter()
    subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--keep", help="keep (and reuse) the generated inputs in DIR")
    args = parser.parse_args()
    root = Path(args.keep or tempfile.mkdtemp())
    root.mkdir(parents=True, exist_ok=True)
    inputs = make_inputs(root)
    out_file = root / "out.file"
    zorvat = [sys.executable, "-m", "zorvat.cli"]
    cases = {
        "deps (command)": zorvat + ["analyze", "deps", "--db", str(inputs["deps"]), "--session-id", "1"],
        "export csv (command)": zorvat + ["export", "--project-dir", str(inputs["export"]), "--format", "csv",
                                          "--output", str(out_file)],
        "report (command)": zorvat + ["analyze", "report", "--db", str(inputs["report"]), "--session-id", "1",
                                      "-o", str(out_file)],
        "deps (API)": [sys.executable, "-c", API, "deps", str(inputs["deps"]), "1", "default"],
        "export (API)": [sys.executable, "-c", API, "export", str(inputs["export"]), "default"],
        "report (API)": [sys.executable, "-c", API, "report", str(inputs["report"]), "1", str(out_file), "default"],
        "report (API, SIGTERM handler)": [sys.executable, "-c", API, "report", str(inputs["report"]), "1",
                                          str(out_file), "exit"],
    }
    print(f"| case | whole run s | signal after s | stop s (median, max) | statuses | last line | lines | data intact |")
    print("|---|---|---|---|---|---|---|---|")
    for name, cmd in cases.items():
        whole = full_time(cmd)
        if out_file.exists():
            out_file.unlink()
        before = links(inputs["deps"])  # as the whole run left them
        sig = signal.SIGTERM if "SIGTERM" in name else signal.SIGINT
        stops, statuses, last, counts, intact = [], set(), set(), set(), True
        for r in range(args.runs):
            delay = whole * (0.3 + 0.4 * r / max(1, args.runs - 1))
            status, stop, err = once(cmd, delay, sig)
            stops.append(stop)
            statuses.add(status)
            lines = err.strip().splitlines()
            last.add(lines[-1] if lines else "")
            counts.add(len(lines))
            intact &= not out_file.exists() and links(inputs["deps"]) == before
            if out_file.exists():
                out_file.unlink()
        print(f"| {name} | {whole:.2f} | {0.3 * whole:.2f}-{0.7 * whole:.2f} | {statistics.median(stops):.3f}, "
              f"{max(stops):.3f} | {sorted(statuses)} | {' / '.join(sorted(last))} | {sorted(counts)} | {intact} |")


if __name__ == "__main__":
    main()
