"""The value model against CPython itself: conversion, equality, hashing, repr/str."""

import datetime
import math

import pytest

from zorvat import _value as zv

UTC = datetime.timezone.utc
SAMPLES = [
    None, True, False, 0, -1, 2**63 - 1, -(2**63), 2**63, -(2**70), 10**25 + 7,
    0.0, -0.0, 1.5, 1e16, 1e-5, 100.0, math.inf, -math.inf,
    "", "a'b", 'a"b', "a'\"b", "\r\u2028\x1f\x7f\xa0\u00e9\U0001f600\ud800",
    b"", b"x\x00'\xff", [], [1, [2, (3,)]], (), (1,), {}, {"a": 1, 2: [None], (1, 2): 1.5},
    datetime.date(2024, 1, 1),
    datetime.datetime(2024, 1, 1, 10, 0), datetime.datetime(2024, 1, 1, 10, 0, 5, 7),
    datetime.datetime(2024, 1, 1, tzinfo=UTC),
    datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone(datetime.timedelta(hours=-5, minutes=-30))),
    datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone(datetime.timedelta(hours=8))),
]


@pytest.mark.parametrize("value", SAMPLES, ids=repr)
def test_roundtrip_repr_str_truth(value):
    back = zv.roundtrip(value)
    assert type(back) is type(value) and repr(back) == repr(value)
    assert zv.repr(value) == repr(value)
    assert zv.str(value) == str(value)
    assert zv.truthy(value) == bool(value)
    assert zv.caster_identity(value) == value or value != value


@pytest.mark.parametrize("value", [v for v in SAMPLES if not isinstance(v, (list, dict))], ids=repr)
def test_hash_matches_equal_values(value):
    if isinstance(value, (int, float)) and not isinstance(value, bool) or value in (True, False):
        assert zv.py_hash(value) == hash(value)
    assert zv.py_hash(value) == zv.py_hash(zv.roundtrip(value))


def test_numbers_equal_across_kinds():
    assert zv.py_equal(True, 1) and zv.py_equal(1, 1.0) and zv.py_equal(2**64, float(2**64))
    assert not zv.py_equal(2**64 + 1, float(2**64))
    assert not zv.py_equal(math.nan, math.nan)
    assert not zv.py_equal((1,), [1]) and not zv.py_equal("1", 1) and not zv.py_equal(b"a", "a")
    assert zv.py_equal({"a": 1, "b": 2}, {"b": 2.0, "a": True})
    assert zv.py_hash(1) == zv.py_hash(1.0) == zv.py_hash(True)


def test_dict_keeps_first_key_and_position():
    pairs = [[1, "a"], ["x", 0], [1.0, "b"], [True, "c"]] + [[f"k{i}", i] for i in range(20)] + [["x", 9]]
    expected = {}
    for k, v in pairs:
        expected[k] = v
    got = zv.dict_from_pairs(pairs)
    assert list(got.items()) == list(expected.items())
    assert [type(k) for k in got] == [type(k) for k in expected]


def test_unconvertible_and_circular():
    with pytest.raises(TypeError):
        zv.roundtrip({1, 2})
    loop = []
    loop.append(loop)
    with pytest.raises(ValueError, match="Circular reference detected"):
        zv.roundtrip(loop)
