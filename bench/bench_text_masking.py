"""Masking of bodies the JSON reader refuses, against the same data as JSON.

    python bench/bench_text_masking.py [--rows 20000] [--repeat 5]

A body the reader refuses (a byte-order mark before it, one document a line,
a JSONP wrapper, multipart parts, JSON in a text in a text, encoded form
values) is masked where it stands, pair by pair and then line by
line; the same rows as one JSON array take the reader's path (parsed, masked
and pretty-printed). Each shape is timed through the report's response pane
(`_build_response_raw`, which masks the whole body before cutting it to its
preview) beside the JSON array, best of `--repeat` runs in alternating order,
and the ratio printed. Goal: no shape above 3x its JSON array; the encoded form
values, whose text is 1.7 times as long and is decoded and encoded again, 4x.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time
from urllib.parse import quote

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from zorvat.analyzer import quorley  # noqa: E402


def rows(n):
    return [{"id": i, "username": f"user{i}", "passWord": f"pw-{i:08d}", "accessToken": f"tk-{i:012d}",
             "profile": {"email": f"u{i}@example.com", "tags": ["a", "b"], "score": i * 0.5}, "ok": i % 2 == 0}
            for i in range(n)]


def pane(text, content_type):
    return {"status_code": 200, "content_type": content_type, "response_body_text": text}


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=20000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    data = rows(args.rows)
    array = json.dumps(data, ensure_ascii=False)
    shapes = {
        "byte-order mark": "\ufeff" + array,
        "JSON Lines": "\n".join(json.dumps(r, ensure_ascii=False) for r in data),
        "JSONP": "cb(" + array + ");",
        "pretty, byte-order mark": "\ufeff" + json.dumps(data, ensure_ascii=False, indent=2),
        # Every row a multipart part holding its JSON; every row's JSON written into a text
        # inside a text; every row an encoded form value of its JSON.
        "multipart parts": "".join(f'--b7\r\nContent-Disposition: form-data; name="row{i}"\r\n'
                                   f"Content-Type: application/json\r\n\r\n{json.dumps(r)}\r\n"
                                   for i, r in enumerate(data)) + "--b7--\r\n",
        "JSON in a text in a text": json.dumps([{"data": json.dumps({"row": json.dumps(r)})} for r in data]),
        "encoded form values": "&".join(f"row{i}=" + quote(json.dumps(r)) for i, r in enumerate(data)),
    }
    reference = pane(array, "application/json")
    # Every planted value must be masked, or the timing means nothing.
    for name, text in shapes.items():
        shown = quorley._build_response_raw(pane(text, "text/plain"))
        assert "pw-00000001" not in shown and "tk-000000000001" not in shown, name
    print(f"{args.rows} rows, {len(array) / 1e6:.1f} MB as a JSON array")
    for name, text in shapes.items():
        call = pane(text, "text/plain")
        t_json = t_text = float("inf")
        for _ in range(args.repeat):  # alternating, so both sides see the same machine load
            t_json = min(t_json, best(lambda: quorley._build_response_raw(reference), 1))
            t_text = min(t_text, best(lambda: quorley._build_response_raw(call), 1))
        print(f"{name:26s} {t_text * 1e3:8.1f} ms   JSON array {t_json * 1e3:8.1f} ms   ratio {t_text / t_json:5.2f}")


if __name__ == "__main__":
    main()
