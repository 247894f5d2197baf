"""JSON parse and write of a ~50 MB array of recorded calls: the core against CPython's json.

Usage: python bench/bench_json.py [size_mb] [--repeat N]

Writing is measured in every escaping mode the system uses (compact and
indent=2, each with ensure_ascii on and off); reading once. CPython and the
core run alternately in each round (the order reversed every other round), and
the best of the rounds of each side is compared. Goal: at least 3x CPython on
every line. With ensure_ascii the core's dump is timed as the Python entry makes
it, written straight into the str it returns (making the str counted, as on
CPython's side); without, the text alone.
"""

import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from gen_recordings_json import generate  # noqa: E402

from zorvat import _value as zv  # noqa: E402

MODES = [
    ("compact, ensure_ascii=True", None, True),
    ("compact, ensure_ascii=False", None, False),
    ("indent=2, ensure_ascii=True", 2, True),
    ("indent=2, ensure_ascii=False", 2, False),
]


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("size_mb", nargs="?", type=float, default=50)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    text = generate(int(args.size_mb * 1024 * 1024))
    mb = len(text.encode()) / (1024 * 1024)
    obj = json.loads(text)
    print(f"input: {mb:.1f} MB, {len(obj)} recorded calls; best of {args.repeat} alternating rounds")
    print(f"{'':34} {'CPython MB/s':>12} {'core MB/s':>10} {'ratio':>7}  goal >= 3x")
    worst = None
    rows = [("loads", lambda: json.loads(text), lambda: zv.bench_json(text, 1)[0])]
    for label, indent, ascii_ in MODES:
        kw = {"ensure_ascii": ascii_}
        if indent is not None:
            kw["indent"] = indent
        rows.append((f"dumps {label}", lambda kw=kw: json.dumps(obj, **kw),
                     lambda indent=indent, ascii_=ascii_: zv.bench_json(text, 1, indent, ascii_)[1]))
    for label, py, core in rows:
        py_t, core_t = [], []
        for r in range(args.repeat):
            # The core's figure is its own timer around the call alone (the parse before a dump is not counted).
            if r % 2 == 0:
                py_t.append(timed(py))
                core_t.append(core())
            else:
                core_t.append(core())
                py_t.append(timed(py))
        ratio = min(py_t) / min(core_t)
        worst = ratio if worst is None else min(worst, ratio)
        print(f"{label:34} {mb / min(py_t):12.1f} {mb / min(core_t):10.1f} {ratio:6.2f}x  {'OK' if ratio >= 3 else 'UNDER'}")
    print(f"worst ratio {worst:.2f}x (goal >= 3x): {'met' if worst >= 3 else 'MISSED'}")
    # Through the Python API (conversion to and from Python objects included).
    api_load = min(timed(lambda: zv.json_loads(text)) for _ in range(3))
    api_dump = min(timed(lambda: zv.json_dumps(obj)) for _ in range(3))
    print(f"[Python API, objects converted]  loads {mb / api_load:.1f} MB/s, dumps {mb / api_dump:.1f} MB/s")


if __name__ == "__main__":
    main()
