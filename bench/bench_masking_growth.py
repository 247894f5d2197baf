"""Growth of the masking's cost on hostile texts: every reader linear in the text.

    python bench/bench_masking_growth.py [--size 4096] [--repeat 3] [--only NAME]

Each hostile text (markup that never closes, quotes and brackets that never
end, URLs without a scheme, values encoded again and again, ...) is built at
1x, 4x and 16x `--size` bytes and sent through each reader of the masking:
the report's response pane (a text body, line by line), the same text as a
text field of a JSON body (the text rule), the exports' free-text rule, and
the generated project's runtime: the message of a failed `assert_response` on
an answer holding the text (as its body and as a field of a JSON answer),
through the gate, and as a project without zorvat shows it.
The time at 4x and 16x is printed as a ratio of the time at 1x: linear
growth gives about 4 and 16, quadratic 16 and 256. Goal: no ratio at 16x
above 32 (twice linear, for the machine's noise and the caches).
"""

from __future__ import annotations

import argparse
import base64
import json
import time

from zorvat.analyzer import plinvo, quorley


def pane_text(text):
    return quorley._build_response_raw({"status_code": 200, "content_type": "text/plain",
                                        "response_body_text": text})


def pane_field(text):
    return quorley._build_response_raw({"status_code": 200, "content_type": "application/json",
                                        "response_body": {"data": text}})


def free_text(text):
    return plinvo._mask_case_text(text)


def runtime(without_zorvat=False):
    """The generated project's runtime (the template conftest.py): with zorvat it masks through the
    gate; `without_zorvat` loads it as a project where zorvat is not installed would."""
    import importlib.resources
    import importlib.util
    import sys
    from pathlib import Path

    class NoZorvat:
        def find_spec(self, name, path=None, target=None):
            if name == "zorvat" or name.startswith("zorvat."):
                raise ModuleNotFoundError(name)

    path = Path(str(importlib.resources.files("zorvat").joinpath("templates"))) / "conftest.py"
    spec = importlib.util.spec_from_file_location("zorvat_runtime_for_bench", path)
    module = importlib.util.module_from_spec(spec)
    saved = {n: m for n, m in sys.modules.items() if n == "zorvat" or n.startswith("zorvat.")}
    if without_zorvat:
        for n in saved:
            del sys.modules[n]
        sys.meta_path.insert(0, NoZorvat())
    try:
        spec.loader.exec_module(module)
    finally:
        if without_zorvat:
            sys.meta_path.pop(0)
            sys.modules.update(saved)
    return module


def failure_message(rt):
    """What a failed `assert_response` on an answer holding the text prints: the text as a body, and
    as a field of a JSON answer (checked against an expected status it does not have)."""
    import requests

    def answer(content):
        resp = requests.Response()
        resp.status_code = 200
        resp._content = content.encode("utf-8", "surrogatepass")
        resp.url = "http://h/api/x"
        resp.request = requests.Request("GET", resp.url).prepare()
        return resp

    def message(text):
        for content in (text, json.dumps({"code": 0, "data": {"raw": text}}, ensure_ascii=False)):
            try:
                rt.assert_response(answer(content), {}, {"status_code": 201})
            except AssertionError:
                pass
    return message


READERS = {"text body": pane_text, "text field": pane_field, "free text": free_text,
           "runtime": failure_message(runtime()), "no zorvat": failure_message(runtime(without_zorvat=True))}


def repeat(unit):
    return lambda size: unit * (size // len(unit) + 1)


def lines(unit):
    return lambda size: (unit + "\n") * (size // (len(unit) + 1) + 1)


def encoded_chain(size):
    # A value encoded once more at every "%25": decoding it peels one level a time.
    return "a=%" + "25" * (size // 2) + "41"


# The hostile shapes; each builds a text of about `size` bytes.
HOSTILE = {
    "start tags never closed": repeat("<a x="),
    "close tags with no >": repeat("</a"),
    "attribute values never ended": repeat('<a x="'),
    "unquoted values holding tags": lambda size: repeat("<a x=")(size) + '"',
    "start tags with one > at the end": lambda size: repeat('<a b="1" c')(size) + ">",
    "comments and CDATA never closed": repeat("<!--<![CDATA[<?"),
    "secret elements never closed": repeat("<password>x"),
    "quotes never closed": repeat('"password": "'),
    "brackets never closed": lines('"password": {'),
    "free brackets never closed": lines("password={"),
    "mismatched brackets": lambda size: lines("token=[")(size) + "}",
    "bare names before brackets": lines("(token: ["),
    "block strings never closed": lines('(token: """'),
    "URLs without a scheme": repeat("://"),
    "URLs one after another": repeat("http://a/?token=1&"),
    "pairs in one value": lambda size: repeat("a=")(size) + "%41",
    "a value encoded again and again": encoded_chain,
    "JSON in a text in a text": lambda size: json.dumps(repeat('{"a": "')(size // 4)),
    "escaped quotes": repeat('\\"token\\": \\"'),
    "JWT-like runs": repeat("eyJhbGciOi."),
    "bearer words": repeat("Bearer Bearer "),
    "base64 runs": lambda size: base64.b64encode(b'{"a":' * (size // 7)).decode(),
    "credential lines": repeat("Authorization: "),
    "multipart nested": lambda size: "".join(f'--b{i}\r\nContent-Disposition: form-data; name="p"\r\n\r\n'
                                             for i in range(size // 48)),
    "named pairs never closed": repeat('{"name": "password", "value": '),
    "key blocks never ended": repeat("-----BEGIN RSA PRIVATE KEY-----\nMII"),
    "armour lines of no key": repeat("-----BEGIN X-----BEGIN "),
    "secret block keys, nothing indented": lines("password: |"),
    "secret block keys over blank lines": lambda size: ("token: |\n" + "\n" * 64) * (size // 73 + 1),
    "CSV tables of growing rows": lambda size: "".join("api_key" + "," * (i % 7 + 1) + "\n" for i in range(size // 6)),
    "TOML strings never closed": repeat('password = """'),
    "TOML arrays never closed": lines("tokens = [ ["),
    "TOML tables of secrets": lines("[secrets]\na = 1"),
    "Digest parameters": repeat('Digest response="x", a=b, '),
    "pairs of codes without values": lambda size: "code" + "&" * size + "state=1",
    "encoded URLs one after another": repeat("a%3A%2F%2Fb%3Ac%40"),
    "encoded separators without a scheme": repeat("%3a%2f%2f"),
    "encoded URLs encoded again": lambda size: "x%" + "25" * (size // 2) + "3A%2F%2Fu%3Ap%40h",
    "encoded separators encoded again and again": repeat("h%" + "25" * 40 + "3A%" + "25" * 40 + "2F"),
}


def timed(fn, text, repeat_count):
    best = float("inf")
    for _ in range(repeat_count):
        start = time.perf_counter()
        fn(text)
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=4096)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--only", default=None, help="one hostile shape by name")
    args = parser.parse_args()
    worst = 0.0
    print(f"{'hostile text':34s} {'reader':10s} {'1x ms':>8s} {'4x':>6s} {'16x':>7s}")
    for name, build in HOSTILE.items():
        if args.only and args.only != name:
            continue
        texts = [build(args.size * k) for k in (1, 4, 16)]
        for reader, fn in READERS.items():
            t = [max(timed(fn, text, args.repeat), 1e-6) for text in texts]
            worst = max(worst, t[2] / t[0])
            print(f"{name:34s} {reader:10s} {t[0] * 1e3:8.2f} {t[1] / t[0]:6.1f} {t[2] / t[0]:7.1f}")
    print(f"worst ratio at 16x: {worst:.1f} (linear 16, goal at most 32)")


if __name__ == "__main__":
    main()
