"""JSON parse + write of a ~50 MB array of recorded calls: the core against CPython's json.

Usage: python bench/bench_json.py [size_mb]   (goal: at least 3x CPython on both)
"""

import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from gen_recordings_json import generate  # noqa: E402

from zorvat import _value as zv  # noqa: E402


def best(fn, repeat=3):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    size_mb = float(sys.argv[1]) if len(sys.argv) > 1 else 50
    text = generate(int(size_mb * 1024 * 1024))
    mb = len(text.encode()) / (1024 * 1024)
    obj = json.loads(text)
    print(f"input: {mb:.1f} MB, {len(obj)} recorded calls")
    for label, kw in [("compact, ensure_ascii", {}), ("indent=2, ensure_ascii=False", {"indent": 2, "ensure_ascii": False})]:
        py_load = best(lambda: json.loads(text))
        py_dump = best(lambda: json.dumps(obj, **kw))
        core_load, core_dump, _ = zv.bench_json(text, 3, kw.get("indent"), kw.get("ensure_ascii", True))
        print(f"[{label}]")
        print(f"  loads: CPython {mb / py_load:8.1f} MB/s   core {mb / core_load:8.1f} MB/s   ratio {py_load / core_load:5.2f}x")
        print(f"  dumps: CPython {mb / py_dump:8.1f} MB/s   core {mb / core_dump:8.1f} MB/s   ratio {py_dump / core_dump:5.2f}x")
    # Through the Python API (conversion to and from Python objects included).
    api_load = best(lambda: zv.json_loads(text))
    api_dump = best(lambda: zv.json_dumps(obj))
    print(f"[Python API, objects converted]  loads {mb / api_load:.1f} MB/s, dumps {mb / api_dump:.1f} MB/s")


if __name__ == "__main__":
    main()
