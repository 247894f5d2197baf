"""Per-call cost of the in-process recorder as new hosts accumulate.

A recording that meets a new host on every call (a crawler, a test of many
tenants' subdomains) must not cost more per call as the hosts already seen
grow: each call's host work (its tally, the base-URL inference over the
hosts) is the same at the 1,000th host as at the 20,000th.

One recorder takes --hosts calls, each to a new host, through `_record` with
response objects made in memory (no network: the recorder's own cost only).
The calls around the 1,000th host and those around the last are timed in
blocks, and the same run prints both sides' cost per call and their ratio.
Goal: the last host costs at most 1.5x the 1,000th.

    python bench/bench_recorder_hosts.py [--hosts 20000] [--window 500]
"""

from __future__ import annotations

import argparse
import datetime
import os
import sqlite3
import statistics
import tempfile
import time

from zorvat.recorder.wembler import WemblerRecorder


class Request:
    def __init__(self, url):
        self.url = url
        self.method = "GET"
        self.headers = {"Accept": "application/json", "tenant-id": "1"}
        self.body = None


class Response:
    elapsed = datetime.timedelta(milliseconds=3)
    status_code = 200
    headers = {"Content-Type": "application/json"}
    text = '{"code": 0, "data": {"id": 1}}'

    def __init__(self, url):
        self.request = Request(url)


def responses(first: int, n: int) -> list:
    return [Response(f"http://api{i}.tenants.example.com/admin-api/system/user/get?id={i}") for i in range(first, first + n)]


def timed(recorder, items) -> list[float]:
    """Seconds per call of each call in `items`."""
    out = []
    clock = time.perf_counter
    for r in items:
        start = clock()
        recorder._record(r, actor=None)
        out.append(clock() - start)
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--hosts", type=int, default=20000)
    parser.add_argument("--window", type=int, default=500, help="calls timed on each side")
    args = parser.parse_args()
    early_at = 1000

    with tempfile.TemporaryDirectory() as tmp:
        db = os.path.join(tmp, "recordings.db")
        recorder = WemblerRecorder(db, "run-hosts")
        recorder.start()
        made = 0
        # The calls before the early window, untimed.
        timed(recorder, responses(made, early_at - args.window // 2))
        made = early_at - args.window // 2
        early = timed(recorder, responses(made, args.window))
        made += args.window
        # Up to the late window, in chunks (the responses are made as they go).
        late_from = args.hosts - args.window
        while made < late_from:
            n = min(2000, late_from - made)
            timed(recorder, responses(made, n))
            made += n
        late = timed(recorder, responses(made, args.window))
        made += args.window
        recorder.close()
        assert recorder.failure_count == 0
        with sqlite3.connect(db) as check:
            stored = check.execute("SELECT count(*) FROM api_calls").fetchone()[0]
        assert stored == made, (stored, made)

    early_ms = statistics.median(early) * 1e3
    late_ms = statistics.median(late) * 1e3
    ratio = late_ms / early_ms
    print(f"hosts:                     {made} (one call each; {args.window} calls timed per side, medians)")
    print(f"around host {early_at:>6}:        {early_ms:8.3f} ms/call")
    print(f"around host {made - args.window // 2:>6}:        {late_ms:8.3f} ms/call")
    print(f"means:                     {sum(early) / len(early) * 1e3:8.3f} / {sum(late) / len(late) * 1e3:.3f} ms/call")
    print(f"ratio last/1,000th:        {ratio:8.3f}  (goal <= 1.5: {'met' if ratio <= 1.5 else 'NOT met'})")


if __name__ == "__main__":
    main()
