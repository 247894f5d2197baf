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


def _strings(value):
    if isinstance(value, str):
        yield value
    elif isinstance(value, (list, tuple)):
        for v in value:
            yield from _strings(v)
    elif isinstance(value, dict):
        for k, v in value.items():
            yield from _strings(k)
            yield from _strings(v)


def _assigned_in_host(value):
    # ICU may know a newer Unicode than the host: compare on characters the host assigns.
    import unicodedata
    return all(unicodedata.category(c) != "Cn" or 0xD800 <= ord(c) < 0xE000 for s in _strings(value) for c in s)


def test_repr_str_hash_match_host_on_generated_values():
    import value_gen
    for value in value_gen.values(seed=3, count=1500):
        if not _assigned_in_host(value):
            continue
        text = repr(value)
        assert zv.repr(value) == text
        assert zv.str(value) == str(value)
        back = zv.roundtrip(value)
        assert repr(back) == text
        try:
            h = hash(value)
        except TypeError:
            continue
        if isinstance(value, (int, float)):
            assert zv.py_hash(value) == h


def test_repr_of_every_bmp_character():
    import unicodedata
    chars = [chr(c) for c in range(0x10000) if not 0xD800 <= c < 0xE000 and unicodedata.category(chr(c)) != "Cn"]
    chunks = ["".join(chars[i:i + 512]) for i in range(0, len(chars), 512)]
    for chunk in chunks:
        assert zv.repr(chunk) == repr(chunk)


def _int_outcome(fn, text):
    try:
        return "ok", repr(fn(text))
    except ValueError as e:
        return "ValueError", str(e)


INT_TEXTS = [
    "0", "-0", "+7", "  42\n", "\u3000 12 \x1c", "1_000", "1__0", "_1", "1_", "0_0", "007", "٣٤", "१२३", "１２",
    "- 1", "+-1", "", " ", "1.0", "1e3", "0x1f", "12a", "9" * 30, "-" + "9" * 19, "a" * 300, "1" * 4301, "\x00",
    "²", "Ⅻ", "1 2",
]
FLOAT_TEXTS = [
    "1.5", " -2.5e-3 ", "inf", "-Infinity", "nAn", "+nan", "1_000.5", "1_000.5_5", "1e1_0", "1_e5", "1._5",
    "._5", ".5", "5.", ".", "e5", "1e", "1e+", "1e500", "-1e500", "1e-400", "0x1p3", "١.٥", "infinit", "",
    "1.7976931348623157e308", "4.9e-324", "2.5e-324", "123456789012345678901234567890", "1,5", "--1",
]


@pytest.mark.parametrize("text", INT_TEXTS)
def test_int_parsing(text):
    assert _int_outcome(zv.py_int, text) == _int_outcome(int, text)


@pytest.mark.parametrize("text", FLOAT_TEXTS)
def test_float_parsing(text):
    assert _int_outcome(zv.py_float, text) == _int_outcome(float, text)


def test_number_text_round_trips_on_generated_numbers():
    import random
    import value_gen
    rng = random.Random(5)
    for _ in range(3000):
        f = value_gen.rand_float(rng)
        assert zv.py_float(repr(f)) == f or f != f
        assert zv.repr(f) == repr(f)
        i = value_gen.rand_int(rng)
        assert zv.py_int(str(i)) == i and zv.repr(i) == repr(i)


def test_float_repr_of_short_decimals_and_their_neighbours():
    # Data is full of rounded decimals (12.5, 0.731); each must print as the
    # host prints it, and so must the floats right next to them.
    import random
    rng = random.Random(9)
    values = [1e-4, 2.0**50, 0.1 + 0.2, 1700000000.0 + 17 * 0.731, 99999999.99999999]
    for _ in range(4000):
        k = rng.randint(0, 10)
        values.append(round(rng.uniform(-1, 1) * 10.0 ** rng.randint(-5, 16), k))
        values.append(rng.randint(0, 10**rng.randint(1, 16)) / 10**k)
    values += [math.nextafter(v, d) for v in values[:2000] for d in (-math.inf, math.inf)]
    for v in values:
        assert zv.repr(v) == repr(v), v


def test_conversion_leaves_the_garbage_collector_as_it_was():
    import gc
    was = gc.isenabled()
    try:
        for state in (False, True):
            (gc.enable if state else gc.disable)()
            assert zv.roundtrip([{"a": [1]}, {"a": (2,)}]) == [{"a": [1]}, {"a": (2,)}]
            assert gc.isenabled() is state
    finally:
        (gc.enable if was else gc.disable)()
