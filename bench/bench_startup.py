"""Start-up: `zorvat sessions` against the same listing printed by a plain Python
script (sqlite3 module, same query, same table), each a fresh process.

    python bench/bench_startup.py [--sessions 40] [--repeat 40] [--zorvat PATH]

Goal: `zorvat sessions` within 1.5x the wall time of the plain script. A second
plain script also parses the options with argparse, as a command does when its
command line is not plain long options and values, and shows what argparse costs. The sides run with
this interpreter and alternate, so load elsewhere on the machine falls on all. Measure an installed package (pip install .): an editable install checks its
build on every import. Also prints the shared objects that loading the command's
module maps, and whether the HTTP library is among them.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

# The same query and table, as a user would write it without Zorvat.
PLAIN = r'''
import sqlite3, sys
conn = sqlite3.connect(sys.argv[1])
rows = conn.execute(
    "SELECT s.id, s.name, s.created_at, "
    "(SELECT count(*) FROM api_calls a WHERE a.session_id = s.id) AS call_count "
    "FROM sessions s ORDER BY s.created_at DESC, s.id DESC").fetchall()
conn.close()
print(f"{'ID':>4}  {'Name':<30}  {'Calls':>5}  Created At")
print("-" * 70)
for sid, name, created, calls in rows:
    print(f"{sid:>4}  {str(name):<30}  {calls:>5}  {created}")
'''

# The same, taking the command's options with argparse (which brings re,
# gettext with locale, and shutil for the terminal width).
PLAIN_ARGPARSE = "import argparse, sys\n" + \
    "parser = argparse.ArgumentParser(description='list the recorded sessions')\n" + \
    "parser.add_argument('--db', default='.zorvat/recordings.db', help='recordings database')\n" + \
    "parser.add_argument('--json', action='store_true', help='print JSON')\n" + \
    "sys.argv[1:] = [parser.parse_args().db]\n" + PLAIN

MAPS = r'''
import importlib, sys
importlib.import_module(sys.argv[1])
libs = set()
with open("/proc/self/maps") as f:
    for line in f:
        parts = line.split()
        if len(parts) >= 6 and ".so" in parts[-1]:
            libs.add(parts[-1])
print("\n".join(sorted(libs)))
'''


def generate(path: str, sessions: int) -> None:
    from zorvat.recorder import db

    conn = db.init_db(path)
    for s in range(sessions):
        sid = db.create_session(conn, f"run-bench-{s:03d}", role="admin")
        for i in range(5):
            db.insert_api_call(
                conn, sid, i + 1, method="GET", scheme="https", host="api.example.com",
                path=f"/admin-api/system/user/{i}", query_params={}, request_content_type=None,
                request_headers={}, request_body=None, request_body_text=None, status_code=200,
                response_body={"code": 0}, response_body_text='{"code": 0}', response_headers={},
                content_type="application/json", duration_ms=1, test_id=None, actor=None,
            )
    conn.commit()
    conn.close()


def run(cmd: list[str]) -> tuple[float, bytes]:
    start = time.perf_counter()
    done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        raise SystemExit(f"{cmd[0]} failed ({done.returncode}): {done.stderr.decode(errors='replace')}")
    return elapsed, done.stdout


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sessions", type=int, default=40)
    parser.add_argument("--repeat", type=int, default=40)
    parser.add_argument("--zorvat", default=str(Path(sys.executable).with_name("zorvat")),
                        help="the zorvat console script (default: beside this interpreter)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        db_path = os.path.join(tmp, "recordings.db")
        generate(db_path, args.sessions)
        editable = any(name.startswith("_editable") for name in sys.modules)
        plain_script = os.path.join(tmp, "plain.py")
        Path(plain_script).write_text(PLAIN, encoding="utf-8")
        argparse_script = os.path.join(tmp, "plain_argparse.py")
        Path(argparse_script).write_text(PLAIN_ARGPARSE, encoding="utf-8")
        sides = {
            "plain script": [sys.executable, plain_script, db_path],
            "plain + argparse": [sys.executable, argparse_script, "--db", db_path],
            "zorvat sessions": [args.zorvat, "sessions", "--db", db_path],
        }
        outputs = {name: run(cmd)[1] for name, cmd in sides.items()}  # also warms the page cache
        if not outputs["plain script"] == outputs["plain + argparse"] == outputs["zorvat sessions"]:
            raise SystemExit("the two sides print different listings")
        samples: dict[str, list[float]] = {name: [] for name in sides}
        names = list(sides)
        for r in range(args.repeat):
            # Alternate the order, so that neither side always runs right after the other.
            for name in (names if r % 2 == 0 else names[::-1]):
                samples[name].append(run(sides[name])[0])
        maps = subprocess.run([sys.executable, "-c", MAPS, "zorvat.analyzer.hobbart"],
                              stdout=subprocess.PIPE, text=True, check=True).stdout.split()
    print(f"{args.sessions} sessions, {args.repeat} runs per side, alternated" 
          + (" (editable install: its build check is counted on the zorvat side)" if editable else ""))
    print(f"| {'side':<16} | {'median ms':>9} | {'best ms':>8} |")
    print(f"| {'-' * 16} | {'-' * 9} | {'-' * 8} |")
    med = {name: statistics.median(ts) for name, ts in samples.items()}
    best = {name: min(ts) for name, ts in samples.items()}
    for name in names:
        print(f"| {name:<16} | {med[name] * 1e3:9.1f} | {best[name] * 1e3:8.1f} |")
    ratio = med["zorvat sessions"] / med["plain script"]
    for plain in ("plain script", "plain + argparse"):
        print(f"ratio zorvat sessions / {plain}: median {med['zorvat sessions'] / med[plain]:.2f}x,"
              f" best {best['zorvat sessions'] / best[plain]:.2f}x")
    curl = [p for p in maps if "libcurl" in os.path.basename(p)]
    print(f"shared objects mapped by importing zorvat.analyzer.hobbart: {len(maps)}; "
          f"HTTP library {'loaded: ' + curl[0] if curl else 'not loaded'}")
    print(f"goal {'met' if ratio <= 1.5 else 'NOT met'}: zorvat sessions / plain script = {ratio:.2f} (goal <= 1.5)")


if __name__ == "__main__":
    main()
