"""Value keys, the value index and the value frequency of the dependency detector."""

import math

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from zorvat.analyzer import frandle

from helpers.sessions import APP


# ---- the host's int() and float() as the oracle -----------------------------------------

def ref_normalize(value):
    if not isinstance(value, str):
        return value
    try:
        return int(value)
    except ValueError:
        pass
    try:
        f = float(value)
    except ValueError:
        return value
    if math.isfinite(f):
        return int(f) if f.is_integer() else f
    return value


def ref_coerce_int(value):
    if value is None:
        return 0
    try:
        return int(value)
    except (TypeError, ValueError, OverflowError):
        try:
            return int(float(value))
        except (TypeError, ValueError, OverflowError):
            return 0


def ref_coerce_float(value):
    if value is None:
        return 0.0
    try:
        return float(value)
    except (TypeError, ValueError, OverflowError):
        return 0.0


NUMBERISH = st.text(
    alphabet=st.sampled_from(list("0123456789+-._eE xinfatyINFATY\t") + ["\u0663", "\uff11", "\u3000", "\x1c", "中"]),
    max_size=12,
)


def same(a, b):
    if isinstance(a, float) and math.isnan(a):
        return isinstance(b, float) and math.isnan(b)
    return type(a) is type(b) and a == b


@settings(max_examples=2000, deadline=None)
@given(NUMBERISH)
def test_numeric_text_reads_as_the_host_reads_it(text):
    assert same(frandle._normalize_value(text), ref_normalize(text))
    assert same(frandle._coerce_int(text), ref_coerce_int(text))
    assert same(frandle._coerce_float(text), ref_coerce_float(text))


@pytest.mark.parametrize(
    "text, expected",
    [
        ("42", 42), (" 42 ", 42), ("4_2", 42), ("007", 7), ("42.0", 42), ("1e3", 1000), ("4.50", 4.5),
        ("-0.0", 0), ("abc", "abc"), ("nan", "nan"), ("inf", "inf"), ("-Infinity", "-Infinity"), ("", ""),
        ("12345678901234567890123", 12345678901234567890123), ("1e25", int(1e25)), ("\u0664\u0662", 42),
    ],
)
def test_normalize_examples(text, expected):
    assert same(frandle._normalize_value(text), expected)


def test_normalize_leaves_other_kinds_unchanged():
    items = [1, 2.5, True, None, [1], {"a": 1}, b"42"]
    for item in items:
        assert frandle._normalize_value(item) is item


@pytest.mark.parametrize(
    "value, as_int, as_float",
    [
        (None, 0, 0.0), (True, 1, 1.0), (False, 0, 0.0), (7, 7, 7.0), (4.9, 4, 4.9), (-2.5, -2, -2.5),
        ("4.9", 4, 4.9), ("-2.5", -2, -2.5), ("1e3", 1000, 1000.0), ("abc", 0, 0.0), ([1], 0, 0.0),
        ({"a": 1}, 0, 0.0), (float("inf"), 0, float("inf")), ("inf", 0, float("inf")), (10**400, 10**400, 0.0),
        (10**30, 10**30, 1e30), (1e300, int(1e300), 1e300), ({1, 2}, 0, 0.0),
    ],
)
def test_coerce(value, as_int, as_float):
    assert same(frandle._coerce_int(value), as_int)
    assert same(frandle._coerce_float(value), as_float)
    assert same(ref_coerce_int(value), as_int)


def test_value_entry_record():
    e = frandle._ValueEntry("12", None, "1.5", "data.id", 42)
    assert (e.call_id, e.call_seq, e.call_ts, e.json_path, e.value) == (12, 0, 1.5, "data.id", 42)
    assert e == frandle._ValueEntry(12, 0, 1.5, "data.id", 42)
    assert e != frandle._ValueEntry(12, 0, 1.5, "data.id", 43)
    value = ["kept", "as is"]
    assert frandle._ValueEntry(1, 1, 0, "p", value).value is value
    with pytest.raises(AttributeError):
        e.call_id = 3
    with pytest.raises(TypeError, match="json_path"):
        frandle._ValueEntry(1, 1, 0, None, 1)
    assert "json_path='data.id'" in repr(e)


def call(cid, seq, *, host=APP, status=200, response=None, body=None, ts=None, **extra):
    c = {"id": cid, "seq": seq, "host": host, "status_code": status, "response_body": response,
         "request_body": body, **extra}
    if ts is not None:
        c["timestamp"] = ts
    return c


def as_tuples(index):
    return {k: [(e.call_id, e.call_seq, e.call_ts, e.json_path, e.value) for e in v] for k, v in index.items()}


def test_index_keys_entries_and_order():
    calls = [
        call(1, 1, response={"data": {"id": 42.0, "name": "alpha", "ok": True, "n": 1}}, body={"type": "42"}, ts=100.5),
        call(2, 2, response=[{"id": "42"}, {"id": "01"}], ts=0),
        call(3, 3, status=404, response={"id": 999}),
        call(4, 4, status="200", response={"id": 998}),
        call(5, 5, host="www.google-analytics.com", response={"id": 997}),
        call(6, 6, response={"id": 996}, body=["x", "y"]),
    ]
    index = frandle._build_value_index(calls, APP)
    assert list(index) == [42, "alpha", 1, 996]
    assert type(list(index)[0]) is float  # the first key object stays
    assert as_tuples(index) == {
        42: [(1, 1, 100.5, "data.id", 42.0), (1, 1, 100.5, "req.type", "42"), (2, 2, 0.0, "[0].id", "42")],
        "alpha": [(1, 1, 100.5, "data.name", "alpha")],
        1: [(2, 2, 0.0, "[1].id", "01")],
        996: [(6, 6, 0.0, "id", 996)],
    }
    assert frandle._compute_value_frequency(index) == {42: 2, "alpha": 1, 1: 1, 996: 1}


@pytest.mark.parametrize("leaves, keys", [
    ([1e20, "100000000000000000000"], ["1e+20"]),
    (["1e20", 1e20], ["100000000000000000000"]),
    (["4.50", 4.5], ["4.5"]),
    ([12345678901234567890123, "12345678901234567890123"], ["12345678901234567890123"]),
    ([-7.0, "-7"], ["-7.0"]),
    (["nan", "inf", "-0x10"], ["'nan'", "'inf'", "'-0x10'"]),
])
def test_index_key_is_the_first_leaf_normalised(leaves, keys):
    index = frandle._build_value_index([call(1, 1, response={"v": leaves})], APP)
    assert [repr(k) for k in index] == keys
    assert [e.value for entries in index.values() for e in entries] == leaves


def test_index_with_empty_business_host_and_bad_fields():
    calls = [
        {"id": None, "seq": "x", "host": "a.example.org", "status_code": 250.5, "timestamp": "soon",
         "response_body": {"v": "kept"}},
        {"id": "7", "seq": 2.9, "host": "", "status_code": 200, "response_body": {"v": "no host"}},
        {"seq": 3, "host": "b.example.net", "status_code": True, "response_body": {"v": "bool status"}},
    ]
    index = frandle._build_value_index(calls, "")
    assert as_tuples(index) == {"kept": [(0, 0, 0.0, "v", "kept")]}


def test_frequency_counts_responses_of_distinct_calls():
    calls = [
        call(1, 1, response={"a": "vvv", "b": "vvv", "c": {"d": "vvv"}}),
        call(2, 2, response={"x": "www"}, body={"y": "vvv"}),
        call(3, 3, response={"req": {"k": "only-req"}}, body={"k": "only-req"}),
        call(4, 4, response={"w": "www"}),
    ]
    index = frandle._build_value_index(calls, APP)
    assert frandle._compute_value_frequency(index) == {"vvv": 1, "www": 2, "only-req": 0}
    assert [e.json_path for e in index["only-req"]] == ["req.k", "req.k"]


def test_big_ids_meet_exactly():
    big = 12345678901234567890123
    calls = [call(1, 1, response={"data": {"id": big}}),
             call(2, 2, response={"data": {"id": str(big)}}),
             call(3, 3, response={"data": {"id": big + 1}})]
    index = frandle._build_value_index(calls, APP)
    assert list(index) == [big, big + 1]
    assert [e.call_id for e in index[big]] == [1, 2]


def test_many_recurring_values_keep_every_run_in_call_order():
    # Tens of thousands of occurrences of recurring values, which wait in
    # several blocks before the index gathers them into runs.
    def leaf(i, j):
        return f"v{(i * 7 + j) % 61}"
    calls = [call(i, i, response={"data": [{"k": leaf(i, j)} for j in range(12)]}) for i in range(1, 6001)]
    index = frandle._build_value_index(calls, APP)
    expected = {}
    for i in range(1, 6001):
        for j in range(12):
            expected.setdefault(leaf(i, j), []).append((i, i, 0.0, f"data[{j}].k", leaf(i, j)))
    assert list(index) == list(expected)
    assert as_tuples(index) == expected


def test_index_depth_limit_and_empty_keys():
    deep = {"a": {"b": {"c": {"d": {"e": {"f": "six"}}}}}, "x": {"b": {"c": {"d": {"e": {"f": {"g": "seven"}}}}}}}
    index = frandle._build_value_index([call(1, 1, response=deep, body={"": {"k": "under-empty"}})], APP)
    assert as_tuples(index) == {"six": [(1, 1, 0.0, "a.b.c.d.e.f", "six")],
                                "under-empty": [(1, 1, 0.0, "req.k", "under-empty")]}


def test_index_argument_kinds():
    with pytest.raises(TypeError, match="'calls'"):
        frandle._build_value_index({}, APP)
    with pytest.raises(TypeError, match="'business_host'"):
        frandle._build_value_index([], None)
