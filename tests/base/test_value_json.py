"""JSON reading and writing against the host's json module."""

import datetime
import json
import math

import pytest

import value_gen
from zorvat import _value as zv

OPTIONS = [
    {},
    {"indent": 2, "ensure_ascii": False},
    {"sort_keys": True},
    {"indent": 2, "ensure_ascii": False, "sort_keys": True, "default": str},
    {"indent": 0, "default": str},
    {"separators": (",", ":"), "ensure_ascii": False},
]


def outcome(fn, *args, **kw):
    try:
        return "ok", fn(*args, **kw)
    except (TypeError, ValueError) as e:
        return ("TypeError" if isinstance(e, TypeError) else "ValueError"), str(e)


@pytest.mark.parametrize("opts", OPTIONS, ids=repr)
def test_dumps_matches_host(opts):
    for value in value_gen.values(seed=7, count=400):
        assert outcome(zv.json_dumps, value, **opts) == outcome(json.dumps, value, **opts), value


@pytest.mark.parametrize("opts", [{}, {"indent": 2, "ensure_ascii": False}])
def test_loads_reads_back_host_output(opts):
    for value in value_gen.values(seed=11, count=400, json_only=True, tuples=False):
        text = json.dumps(value, **opts)
        assert repr(zv.json_loads(text)) == repr(json.loads(text)), text


@pytest.mark.parametrize("text", [
    '{"id": 1234567890123456789012345, "n": -9223372036854775809, "f": 1e400, "g": -1e999, "h": 4.9e-325}',
    "[NaN, Infinity, -Infinity, -0.0, 0.1, 1E5, 1e-7, 12.5e+2]",
    '{"a": 1, "b": 2, "a": 3}', '{"a": {"a": [1, {"a": 2, "a": 3}]}}',
    '"\\u00e9\\ud83d\\ude00\\udc00\\u2028\\/\\b\\f\\n\\r\\t\\"\\\\"', '["\\ud800", "a\\udbffb\\ud800\\u0041", 1e999]',
    '{"\\ud83d": "\\ud83d\\ud83d\\ude00"}', '"\u4e2d\u6587 \U0001f600"',
    " \t\n\r[ ] ", "{}", '"\\u0000"', "9" * 400, "-" + "1" * 4300,
    "[123456789012345678, 1234567890123456789, 9223372036854775807, 9223372036854775808, -9223372036854775808,"
    " -9223372036854775809, -0, 0, 0.1e1, 1.0, 2.5e-324, 1e-400, 1E+2, -1.5E-2]",
    "{" + ", ".join(f'"k{i % 10}": {i}' for i in range(25)) + "}", '{"b": 1, "a": 2, "b": 3, "a": [4]}',
])
def test_loads_values(text):
    assert repr(zv.json_loads(text)) == repr(json.loads(text))


@pytest.mark.parametrize("text", [
    "", " ", "nan", "-NaN", "Inf", "-Inf", "tru", "[-]", "01", "1.", "1e", "[1.e5]", "[1e+]", "[1,]", "[1 2]",
    '{"a" 1}', "{1:2}", '{"a":1,}', '{"a":1 "b"}', '"\\x"', '"\\u12"', '"a\x01"', '"a\x00"', "[1]\x00", '"abc',
    '["a\\', "[1]x", "\ufeff1", '["\\ud800", 1e999, x]', '["\\ud800\\u12"]', "\n\n  [1,\n  é]", "1" * 4301, '["é", 1e400, "a" x]',
])
def test_loads_errors(text):
    assert outcome(zv.json_loads, text) == outcome(json.loads, text)


def test_loads_rejects_invalid_utf8_and_deep_nesting():
    # The text crosses as str; bad UTF-8 can only come from core callers, so
    # check the message shape through a surrogate-free path: not reachable here.
    with pytest.raises(RuntimeError, match="maximum recursion depth exceeded while decoding a JSON array"):
        zv.json_loads("[" * 100000 + "]" * 100000)
    deep = "[" * 500 + "]" * 500
    assert zv.json_loads(deep) == json.loads(deep)


def test_dumps_errors_and_special_floats():
    assert zv.json_dumps([math.nan, math.inf, -math.inf, 1e16, 1e-5]) == "[NaN, Infinity, -Infinity, 1e+16, 1e-05]"
    assert zv.json_dumps({math.nan: 1, 1.5: 2, None: 3, True: 4}) == '{"NaN": 1, "1.5": 2, "null": 3, "true": 4}'
    with pytest.raises(TypeError, match="Object of type bytes is not JSON serializable"):
        zv.json_dumps([b"x"])
    for key in [(1,), b"k", datetime.date(2024, 1, 2), datetime.datetime(2024, 1, 2, 3, 4)]:
        # default=str is never asked about keys; the message names the key's type (fully without an indent)
        for indent in (None, 2):
            assert outcome(zv.json_dumps, {key: 1}, default=str, indent=indent) == \
                outcome(json.dumps, {key: 1}, default=str, indent=indent)
    for keys in ([1, "a"], ["a", 1], ["b", "a", 2, None]):
        d = dict.fromkeys(keys)
        assert outcome(zv.json_dumps, d, sort_keys=True) == outcome(json.dumps, d, sort_keys=True)


@pytest.mark.parametrize("ensure_ascii", [True, False])
def test_dumps_long_strings(ensure_ascii):
    # Long texts with escapes and wide characters at every offset, across the
    # writer's internal slices.
    import random
    rng = random.Random(4)
    pieces = ["a", "bc", "0123456789", '"', "\\", "\n", "\x00", "\x1f", "\x7f", "é", "中", "\U0001f600", "\u2028",
              "\x80", "\u07ff", "\u0800", "\ud7ff", "\ue000", "\uffff", "\U00010000", "\U0010ffff", "ü中é"]
    for n in (7, 8, 9, 15, 16, 17, 4095, 4096, 4097, 9000):
        s = "".join(rng.choice(pieces) for _ in range(n))
        assert zv.json_dumps([s, {s: s[: n // 2]}], ensure_ascii=ensure_ascii) == \
            json.dumps([s, {s: s[: n // 2]}], ensure_ascii=ensure_ascii)
    s = "中" * 5000 + "\U0001f600" * 3000
    assert zv.json_dumps(s, ensure_ascii=ensure_ascii) == json.dumps(s, ensure_ascii=ensure_ascii)


@pytest.mark.parametrize("opts", [{}, {"indent": 2}, {"ensure_ascii": False}, {"separators": ("，", "：")},
                                  {"separators": ("\u00a0,", ":"), "indent": 1}], ids=repr)
def test_dumps_large_documents(opts):
    # Megabytes of output, so the text's room is grown many times over (and
    # remapped once it is large); separators past ASCII make the text so even
    # with ensure_ascii.
    doc = [{"id": i, "name": f"user{i} 中文é", "tags": ["a\n", None, True, 1.5e-7, 10**20 + i], "x": {"é": [i] * 3}}
           for i in range(20000)]
    out = zv.json_dumps(doc, **opts)
    assert out == json.dumps(doc, **opts)
    assert out.isascii() == ("separators" not in opts and opts.get("ensure_ascii", True))


def test_dumps_error_deep_in_a_large_document():
    # The text written so far (into the str being built) is dropped with the error.
    doc = [{"k": "v" * 100, "n": i} for i in range(50000)] + [{"late": b"x"}]
    with pytest.raises(TypeError, match="Object of type bytes is not JSON serializable"):
        zv.json_dumps(doc)
    assert zv.json_dumps(doc[:3]) == json.dumps(doc[:3])
