"""Peak memory of every command that reads a whole session, against the bytes
the session's rows hold, on small rows and on large ones.

    python bench/bench_memory.py                  # 20,000 small calls, 2,500 large ones
    python bench/bench_memory.py --small 5000 --large 0
    python bench/bench_memory.py --keep DIR       # keep (and reuse) the generated databases

Two shapes of session:
  small  ordinary small API calls of about 600 bytes a row (the shape of
         bench_store.py: a JSON request and response of a few fields, a
         25-digit id, a few headers)
  large  list pages of 20 to 100 records (bench_frandle.py's session, about
         10 KB a call)
Each command runs in a child process (`zorvat analyze deps`, the same with
`--json`, `analyze links`,
`baseline-check`, `analyze convert --stdout`, `analyze diff` of the session
against a copy of itself in which one call in ten fails, `analyze report`), and its peak (the child's own
ru_maxrss) is taken above a child that only starts the interpreter with the
command's module. The rows' bytes are every stored column's length (two
sessions for the diff). Goal: every peak under 2x the rows.
"""

from __future__ import annotations

import argparse
import json
import os
import sqlite3
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import peak_memory  # noqa: E402
from bench_frandle import build_db as build_large  # noqa: E402
from bench_store import generate as build_small  # noqa: E402
from zorvat.analyzer import frandle  # noqa: E402
from zorvat.recorder import db  # noqa: E402


def copy_session(path: str, sid: int) -> int:
    """A second session with the same calls, for the diff."""
    with sqlite3.connect(path) as conn:
        cols = [r[1] for r in conn.execute("PRAGMA table_info(api_calls)") if r[1] not in ("id", "session_id")]
        conn.execute("INSERT INTO sessions (name, role) SELECT name || '-copy', role FROM sessions WHERE id = ?",
                     (sid,))
        new = conn.execute("SELECT max(id) FROM sessions").fetchone()[0]
        names = ", ".join(cols)
        conn.execute(f"INSERT INTO api_calls (session_id, {names}) SELECT ?, {names} FROM api_calls "
                     "WHERE session_id = ? ORDER BY id", (new, sid))
        # One call in ten of the run answers with an error code, so the diff has findings to report.
        conn.execute("UPDATE api_calls SET response_body = replace(response_body, '\"code\": 0', '\"code\": 1001'), "
                     "status_code = 500 WHERE session_id = ? AND id % 10 = 0", (new,))
    return new


def prepare(folder: str, shape: str, n: int) -> tuple[str, int, int, int]:
    path = os.path.join(folder, f"{shape}-{n}.db")
    if not os.path.exists(path):
        print(f"generating {n} {shape} calls ...", file=sys.stderr, flush=True)
        sid = build_small(path, n) if shape == "small" else build_large(path, n, seed=11)
        frandle.detect_dependencies(path, sid)
        copy_session(path, sid)
    with db.get_connection(path) as conn:
        sessions = sorted(s["id"] for s in db.hobbart(conn))
    sid, other = sessions[0], sessions[1]
    with sqlite3.connect(path) as conn:
        call = conn.execute("SELECT max(id) FROM api_calls WHERE session_id = ?", (sid,)).fetchone()[0]
    return path, sid, other, call


def commands(folder: str, path: str, sid: int, other: int, call: int) -> list[tuple[str, str, list[str], bool]]:
    """(name, module, words, both sessions) of each command."""
    manifest = os.path.join(folder, os.path.basename(path) + ".manifest.json")
    with open(manifest, "w", encoding="utf-8") as f:
        json.dump({"samples": [{"name": "bench", "db_path": path, "session_id": sid}]}, f)
    out = os.path.join(folder, "out")
    return [
        ("deps", "zorvat.analyzer.frandle", ["analyze", "deps", "--db", path, "-s", str(sid)], False),
        ("deps --json", "zorvat.analyzer.frandle", ["analyze", "deps", "--db", path, "-s", str(sid), "--json"], False),
        ("links", "zorvat.analyzer.quellot", ["analyze", "links", "--db", path, "--call-id", str(call)], False),
        ("baseline-check", "zorvat.analyzer.morvessa", ["baseline-check", "--manifest", manifest], False),
        ("convert", "zorvat.analyzer.brennic",
         ["analyze", "convert", "--db", path, "-s", str(sid), "--call-id", str(call), "--stdout"], False),
        ("diff", "zorvat.analyzer.cazzum",
         ["analyze", "diff", "--db", path, "--baseline-session", str(sid), "--run-session", str(other),
          "--env-yaml", os.path.join(folder, "none.yaml"), "-o", out + ".json"], True),
        ("report", "zorvat.analyzer.quorley",
         ["analyze", "report", "--db", path, "--session-id", str(sid), "-o", out + ".html"], False),
    ]


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--small", type=int, default=20000, help="calls of the small-row session (0: none)")
    ap.add_argument("--large", type=int, default=2500, help="calls of the large-row session (0: none)")
    ap.add_argument("--only", action="append", help="run only this command (repeatable)")
    ap.add_argument("--keep", help="folder for the generated databases (reused when present)")
    args = ap.parse_args()
    results = []
    with peak_memory.bench_folder(args.keep, "bench_memory_") as folder:
        starts: dict[str, int] = {}
        for shape, n in (("small", args.small), ("large", args.large)):
            if n <= 0:
                continue
            path, sid, other, call = prepare(folder, shape, n)
            one = peak_memory.rows_bytes(path, sid)
            both = peak_memory.rows_bytes(path, sid, other)
            for name, module, words, two in commands(folder, path, sid, other, call):
                if args.only and name not in args.only:
                    continue
                if module not in starts:
                    starts[module] = peak_memory.start_kib(module)
                peak = peak_memory.command_kib(words) - starts[module]
                rows = both if two else one
                results.append((shape, n, rows / n, name, rows, peak))
                print(f"  {shape} {name}: {peak / 1024:.1f} MB", file=sys.stderr, flush=True)
    print(f"{'shape':6} {'calls':>7} {'B/row':>7} {'command':15} {'rows MB':>8} {'peak MB':>8} {'x rows':>7}  goal < 2x")
    worst = 0.0
    for shape, n, per_row, name, rows, peak in results:
        ratio = peak * 1024 / rows
        worst = max(worst, ratio)
        print(f"{shape:6} {n:7d} {per_row:7.0f} {name:15} {rows / 2**20:8.1f} {peak / 1024:8.1f} {ratio:6.2f}x  "
              f"{'OK' if ratio < 2 else 'OVER'}")
    print("peaks above the interpreter's start with the command's module loaded; "
          f"worst {worst:.2f}x the rows (goal < 2x): {'met' if worst < 2 else 'MISSED'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
