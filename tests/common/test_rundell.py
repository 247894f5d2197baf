from decimal import Decimal
from fractions import Fraction

import pytest

from zorvat.common import rundell as rd


def nest(levels, leaf=1):
    obj = leaf
    for key in reversed("abcdefghij"[:levels]):
        obj = {key: obj}
    return obj


@pytest.mark.parametrize("obj,kwargs,leaves", [
    ({"code": 0, "data": {"id": 42, "name": "test"}}, {}, [("code", 0), ("data.id", 42), ("data.name", "test")]),
    ({"data": [1, 2]}, {}, [("data[0]", 1), ("data[1]", 2)]),
    ([{"id": 1}], {}, [("[0].id", 1)]),
    ([[7]], {}, [("[0][0]", 7)]),
    ({"a": {}, "b": []}, {}, []),
    ({"a": None}, {}, [("a", None)]),
    (42, {}, []),
    ("x", {}, []),
    (42, {"prefix": "n"}, [("n", 42)]),
    (42, {"prefix": "n", "max_depth": 0}, []),
    (nest(6), {}, [("a.b.c.d.e.f", 1)]),
    (nest(7), {}, []),
    ({"a": 1, "b": {"c": 2}}, {"max_depth": 1}, [("a", 1)]),
    ({"a": 1, "b": {"c": 2}}, {"max_depth": 1.9}, [("a", 1)]),
    ({"": {"x": 1}}, {}, [("x", 1)]),
    ({"a": {"": 1}}, {}, [("a.", 1)]),
    ({"a": [{"b": [None, True]}]}, {"prefix": "p"}, [("p.a[0].b[0]", None), ("p.a[0].b[1]", True)]),
    ({"t": (1, 2), "s": {1, 2}}, {}, [("t", (1, 2)), ("s", {1, 2})]),
    ({1: "a", 2: {"b": 3}}, {}, [(1, "a"), ("2.b", 3)]),
    ({0: {"b": 3}, None: [4]}, {}, [("b", 3), ("None[0]", 4)]),
    ({"x": 1}, {"max_depth": -3}, []),
    ({"x": {"y": 1}}, {"max_depth": 10**30}, [("x.y", 1)]),
    ({"x": 1}, {"max_depth": -10**30}, []),
])
def test_flatten_json(obj, kwargs, leaves):
    assert rd.flatten_json(obj, **kwargs) == leaves


def test_flatten_keeps_the_leaf_objects():
    marker = object()
    big = 10**30
    leaves = rd.flatten_json({"a": [marker], "b": big})
    assert leaves[0][1] is marker and leaves[1] == ("b", big)


def test_flatten_deep_nesting_with_large_depth():
    obj = 1
    for _ in range(3000):
        obj = [obj]
    assert rd.flatten_json(obj, max_depth=10**6) == [("[0]" * 3000, 1)]
    assert rd.flatten_json(obj) == []


@pytest.mark.parametrize("value", [True, False, 0, 1, -1, 1.0, -1.0, 0.0, -0.0, None, "", " ", "x", "é",
                                   "0", "1", "ok", "error", "null", "true", "false", "success",
                                   Decimal(1), Fraction(-1, 1)])
def test_trivial(value):
    assert rd.is_trivial(value) is True


@pytest.mark.parametrize("value", ["-1", "OK", "True", "yes", "ab", "中文", 2, 0.5, -2, 100, 10**40, b"",
                                   b"ok", [], [0], {}, {"a": 1}, (0,), (), {1}, Decimal("0.5"), object()])
def test_not_trivial(value):
    assert rd.is_trivial(value) is False


def test_trivial_values_constant():
    assert isinstance(rd.TRIVIAL_VALUES, frozenset) and len(rd.TRIVIAL_VALUES) == 13
    assert rd.TRIVIAL_VALUES == frozenset({0, 1, -1, True, False, None, "", "true", "false", "null",
                                           "success", "ok", "error", "0", "1"})


@pytest.mark.parametrize("path,name", [
    ("data.id", "id"), ("data.items[0].name", "name"), ("data", "data"), ("data.items[0]", "items"),
    ("data[0]", "data"), ("a.", "a"), ("a.[0]", "a"), ("[0]", "[0]"), ("[0][1]", "[0][1]"), ("", ""),
    ("data.list[0].id", "id"), ("data.records[0]", "records"),
])
def test_leaf_name(path, name):
    assert rd.leaf_name(path) == name


@pytest.mark.parametrize("call,arg", [
    (lambda: rd.flatten_json({}, prefix=None), "prefix"),
    (lambda: rd.flatten_json({}, "", "6"), "max_depth"),
    (lambda: rd.leaf_name(None), "json_path"),
    (lambda: rd.leaf_name(b"a.b"), "json_path"),
])
def test_kind_checks(call, arg):
    with pytest.raises(TypeError, match=arg):
        call()
