"""Per-call latency of the sample back end (scripts/make_sample_recording.py) on
kept-alive connections, beside the same back end with Nagle's algorithm on.

    python bench/bench_sample_backend.py             # 300 calls a round, 5 rounds
    python bench/bench_sample_backend.py 1000 3

The handler writes its headers and its body in two writes; with Nagle's
algorithm on, the body waits for the client's delayed ACK (about 40 ms on
Linux) on every call after the first of a connection. Both back ends run in
this process, each round calls one then the other (a requests session each,
the calls a generated test makes: the post list page with the tenant and
token headers), and the median of the rounds is printed with the ratio.

Goal: a call answered in about a millisecond, at least 10x faster than with
Nagle's algorithm on.
"""

from __future__ import annotations

import argparse
import importlib.util
import statistics
import time
from pathlib import Path

import requests

ROOT = Path(__file__).resolve().parent.parent


def sample_module():
    spec = importlib.util.spec_from_file_location("sample_recording", ROOT / "scripts" / "make_sample_recording.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def per_call_ms(base: str, headers: dict, calls: int) -> float:
    with requests.Session() as session:
        session.get(f"{base}/admin-api/system/post/page", headers=headers)  # the connection is open
        start = time.perf_counter()
        for _ in range(calls):
            resp = session.get(f"{base}/admin-api/system/post/page", headers=headers,
                               params={"pageNo": 1, "pageSize": 10})
            assert resp.json()["code"] == 0
        return (time.perf_counter() - start) * 1000 / calls


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("calls", nargs="?", type=int, default=300)
    ap.add_argument("rounds", nargs="?", type=int, default=5)
    args = ap.parse_args()

    sample = sample_module()
    handler = sample.make_handler(sample.AdminApp())
    assert handler.disable_nagle_algorithm

    class NagleOn(handler):
        disable_nagle_algorithm = False

    servers = {"as shipped (Nagle off)": sample.serve(handler, 0), "Nagle on": sample.serve(NagleOn, 0)}
    headers = {"tenant-id": sample.TENANT_ID, "Authorization": f"Bearer {sample.ACCESS_TOKEN}"}
    # The timer: perf_counter's resolution beside one call's time.
    print(f"timer: perf_counter, resolution {time.get_clock_info('perf_counter').resolution * 1e9:.0f} ns")
    try:
        times = {name: [] for name in servers}
        for _ in range(args.rounds):
            for name, server in servers.items():
                base = f"http://127.0.0.1:{server.server_address[1]}"
                times[name].append(per_call_ms(base, headers, args.calls))
        medians = {name: statistics.median(values) for name, values in times.items()}
        for name, value in medians.items():
            spread = ", ".join(f"{v:.2f}" for v in times[name])
            print(f"{name:24s} {value:8.2f} ms a call   (rounds: {spread})")
        ratio = medians["Nagle on"] / medians["as shipped (Nagle off)"]
        print(f"ratio Nagle on / as shipped: {ratio:.1f}x (goal: at least 10x, about 1 ms a call)")
        return 0
    finally:
        for server in servers.values():
            server.shutdown()
            server.server_close()


if __name__ == "__main__":
    raise SystemExit(main())
