"""The same masked output before and after a change to the masking: a corpus of texts
masked by one build, written once, then masked again by another and compared.

    python bench/masking_corpus.py write BEFORE.pkl     # with the build before the change
    python bench/masking_corpus.py compare BEFORE.pkl   # with the build after it

Speed work on the masking must leave every output byte for byte as it was. The corpus is
seeded, so two builds read the same texts:
- the SOAP and HTML bodies of bench/gen_xml_session.py;
- the hostile texts of bench/bench_masking_growth.py;
- texts built from the random readers' test pieces (tests/base/test_secret_bodies.py);
- texts built from the text rule's marks: quotes, escapes, "=", ":", line breaks, pytest's
  "E" lines, labels, settings, URLs, path parameters, letters beyond ASCII;
- texts around header lines and authorization schemes.
`compare` prints the first texts that differ and how many, and exits 1 when any does.
"""

from __future__ import annotations

import argparse
import importlib.util
import os
import pickle
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import bench_masking_growth  # noqa: E402
import gen_xml_session  # noqa: E402
from zorvat.analyzer import plinvo  # noqa: E402

MARKS = ["E", "E ", "E   ", "  ", " ", "\t", "\n", "\r", "\r\n", "- ", "* ", "> ", "'", '"', "\\'", '\\"', "\\", "=", " = ",
         ":", ": ", "=>", " => ", "==", "password", "Password", "Client Secret", "wrong password", "api key", "secret",
         "token", "pin", "code", "state=1&", "x", "1", "_a", "-a", ".a", "%", "%3D", "data=%7B%22password%22%3A%22z%22%7D",
         "é", "ß", "密码", "\u2028", "\x85", "settings.SECRET_KEY", 'env["x"]', "f(x)", "<x>", "hunter2", "'v'", '"v"',
         "{", "}", "[", "]", "(", ")", ",", ";", "&", "?", "#", "http://h/p?password=1", "a://b",
         "/list;jsessionid=ABC?tab=2", "user:", "admin", "Bearer x"]
HEADERS = ["X-Api-Key", "Authorization", "api-key", "x.api-key", "Cookie", "Set-Cookie", "X-Auth-Token", ":", ": ", "\\n",
           "\\r", "\n", "\r\n", "'", '"', "http://h/x", "https:", "/", ".", "+", "=", "Bearer ", "Basic ", "dXNlcjpwYXNz",
           "abcDEF123456789xyz0", "Digest ", "NTLM ", "Negotiate ", "TlRMTVNTUAADAAAA", " ", "\t",
           'xmlns:soap="http://schemas"', "<a:b>", "</a:b>", "p" * 70, "password", "value1"]


def reader_pieces():
    spec = importlib.util.spec_from_file_location(
        "secret_bodies", os.path.join(HERE, os.pardir, "tests", "base", "test_secret_bodies.py"))
    module = importlib.util.module_from_spec(spec)
    # The test module's own imports: its folder and the tests' helpers.
    sys.path[:0] = [os.path.join(HERE, os.pardir, "tests"), os.path.join(HERE, os.pardir, "tests", "base")]
    spec.loader.exec_module(module)
    return module.ONE_READER_PIECES, module.ONE_READER_JOINS


def corpus(size: int) -> list[str]:
    rnd = random.Random(77)
    texts = []
    for k in range(200):
        call, _ = gen_xml_session.xml_heavy_call(rnd, k)
        texts += [call.get("request_body_text") or "", call.get("response_body_text") or ""]
    texts += [gen(3000) for gen in bench_masking_growth.HOSTILE.values()]
    pieces, joins = reader_pieces()
    for n in range(size):
        parts = [rnd.choice(["", "note ", "E   ", "  - ", "-", "\n"])]
        for k in range(rnd.randint(1, 5)):
            parts += [rnd.choice(pieces).format(v=f"Q{n}v{k}z"), rnd.choice(joins)]
        texts.append("".join(parts))
    for tokens, longest in ((MARKS, 40), (HEADERS, 12)):
        texts += ["".join(rnd.choice(tokens) for _ in range(rnd.randint(1, longest))) for _ in range(size)]
    return texts


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("action", choices=["write", "compare"])
    parser.add_argument("path")
    parser.add_argument("--size", type=int, default=100000, help="texts of each random kind (default 100000)")
    args = parser.parse_args()
    if args.action == "write":
        texts = corpus(args.size)
        outputs = [plinvo._mask_case_text(t) for t in texts]
        try:
            with open(args.path, "wb") as f:
                pickle.dump((texts, outputs), f)
        except OSError as e:
            print(f"masking_corpus.py: error: cannot write {args.path}: {e}", file=sys.stderr)
            return 2
        print(f"{len(texts)} texts, {sum(o != t for t, o in zip(texts, outputs))} masked, written to {args.path}")
        return 0
    try:
        with open(args.path, "rb") as f:
            texts, outputs = pickle.load(f)
    except (OSError, pickle.UnpicklingError, EOFError, ValueError) as e:
        print(f"masking_corpus.py: error: cannot read {args.path}: {e}", file=sys.stderr)
        return 2
    differ = 0
    for text, before in zip(texts, outputs):
        now = plinvo._mask_case_text(text)
        if now != before:
            differ += 1
            if differ <= 5:
                print(f"text   {text[:300]!r}\nbefore {before[:300]!r}\nnow    {now[:300]!r}\n")
    print(f"{differ} of {len(texts)} texts differ")
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
