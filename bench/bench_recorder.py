"""Recording overhead of the in-process recorder.

5,000 requests through one requests.Session to a loopback server without the
recorder, and 5,000 through a session with the recorder attached, in the same
run, interleaved in blocks (which side goes first alternates) so that drift
hits both alike. Each pair of blocks gives a round trip per side; the median
over the pairs is reported, so a burst of load elsewhere on the machine that
hits a few blocks does not decide the result (the means over all blocks follow).
Prints the round trip of each side, the overhead per request and the ratio.
Goal: the recorder adds under 10% to the loopback round trip. Most rows are
made ready by the recorder's own thread while the test goes on and wait in
memory; that thread looks for them every 100 ms and writes what waits in one
short transaction, and no call waits for the commit. The run checks at the end
that every hooked request was stored.

    python bench/bench_recorder.py [--requests 5000] [--block 100] [--commit-interval 20]

The loopback server is Python's http.server in a process of its own (the
application under test never shares the test's interpreter), answering a
700-byte JSON page; Nagle's algorithm is off so the round trip is not a
delayed-ACK wait.
"""

from __future__ import annotations

import argparse
import multiprocessing
import os
import sqlite3
import statistics
import tempfile
import time

import requests

from zorvat.recorder.wembler import WemblerRecorder

from loopback import serve


def timed_block(session: requests.Session, url: str, n: int) -> float:
    start = time.perf_counter()
    for i in range(n):
        session.get(url, params={"pageNo": i % 7 + 1, "pageSize": 10}, headers={"tenant-id": "1"})
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--requests", type=int, default=5000)
    parser.add_argument("--block", type=int, default=100)
    parser.add_argument("--commit-interval", type=int, default=20)
    args = parser.parse_args()

    # The application under test runs in a process of its own, as it does for real.
    ports: multiprocessing.Queue = multiprocessing.Queue()
    server = multiprocessing.Process(target=serve, args=(ports,), daemon=True)
    server.start()
    url = f"http://127.0.0.1:{ports.get()}/admin-api/system/user/page"

    with tempfile.TemporaryDirectory() as tmp:
        recorder = WemblerRecorder(os.path.join(tmp, "recordings.db"), "run-bench", role="admin",
                                   test_id_provider=lambda: "bench::test", commit_interval=args.commit_interval)
        recorder.start()
        plain, hooked = requests.Session(), requests.Session()
        recorder.attach(hooked)
        timed_block(plain, url, 50)  # warm both connections and caches
        timed_block(hooked, url, 50)

        pairs = []  # (plain, hooked) seconds per request of each pair of blocks
        done = 0
        while done < args.requests:
            n = min(args.block, args.requests - done)
            if len(pairs) % 2 == 0:
                t_plain = timed_block(plain, url, n)
                t_hooked = timed_block(hooked, url, n)
            else:
                t_hooked = timed_block(hooked, url, n)
                t_plain = timed_block(plain, url, n)
            pairs.append((t_plain / n, t_hooked / n))
            done += n
        recorder.close()
        assert recorder.failure_count == 0
        # Every hooked request is stored: the recorder's work is done, not dropped.
        with sqlite3.connect(os.path.join(tmp, "recordings.db")) as check:
            stored = check.execute("SELECT count(*) FROM api_calls").fetchone()[0]
        assert stored == 50 + args.requests, stored

    server.terminate()
    per_plain = statistics.median(p for p, _ in pairs) * 1e6
    per_hooked = statistics.median(h for _, h in pairs) * 1e6
    overhead = statistics.median(h - p for p, h in pairs) * 1e6
    ratio = statistics.median(h / p for p, h in pairs)
    mean_plain = sum(p for p, _ in pairs) / len(pairs) * 1e6
    mean_hooked = sum(h for _, h in pairs) / len(pairs) * 1e6
    print(f"requests per side:        {args.requests} ({len(pairs)} pairs of blocks; medians over the pairs)")
    print(f"without recorder:         {per_plain:8.1f} us/request")
    print(f"with recorder:            {per_hooked:8.1f} us/request")
    print(f"overhead:                 {overhead:8.1f} us/request")
    print(f"ratio:                    {ratio:8.3f}  (goal < 1.100: {'met' if ratio < 1.1 else 'NOT met'})")
    print(f"means over all blocks:    {mean_plain:8.1f} / {mean_hooked:.1f} us/request, ratio {mean_hooked / mean_plain:.3f}")


if __name__ == "__main__":
    main()
