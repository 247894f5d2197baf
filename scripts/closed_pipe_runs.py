"""Runs `zorvat analyze deps ... --explain | head -1` many times through a real
shell pipe, for a short output (all of it fits in the pipe) and a long one (the
write is cut short), and prints how often each exit status came.

    python scripts/closed_pipe_runs.py [RUNS]

A closed pipe ends a command with status 1 whenever the reader leaves while the
command runs; a run where `head` leaves only after the command ended is 0 (no
program can tell), so a few 0s are expected for the short output, none for the
long one."""

import collections
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))

from helpers.recordings import call, make_session  # noqa: E402


def session(db, pairs):
    calls = [call("POST", "/api/items/create", request_body={"name": f"n{n}"},
                  response_body={"code": 0, "data": {"id": 100000 + n}}) for n in range(pairs)]
    calls += [call("GET", f"/api/items/{100000 + n}", response_body={"code": 0}) for n in range(pairs)]
    return make_session(db, calls).session_id


def main() -> None:
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    zorvat = os.path.join(os.path.dirname(sys.executable), "zorvat")
    with tempfile.TemporaryDirectory() as tmp:
        for label, pairs in (("short (~3 KB)", 10), ("long (~700 KB)", 2500)):
            db = os.path.join(tmp, f"{pairs}.db")
            sid = session(db, pairs)
            command = f"'{zorvat}' analyze deps --db '{db}' -s {sid} --explain | head -1 >/dev/null; " \
                      "echo ${PIPESTATUS[0]}"
            counts = collections.Counter(
                subprocess.run(["bash", "-c", command], capture_output=True, text=True).stdout.strip()
                for _ in range(runs))
            print(f"{label}: {runs} runs, exit statuses {dict(sorted(counts.items()))}")


if __name__ == "__main__":
    main()
