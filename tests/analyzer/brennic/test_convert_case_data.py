"""Case data the designer derives from the recorded request: request example,
assertion hints, pagination, injection, invalid values, dependency binding."""

import copy

import pytest

from zorvat.analyzer import brennic


def call(path="/admin-api/system/post/42", **fields):
    base = {"id": 1, "method": "GET", "path": path, "query_params": None, "request_body": None,
            "status_code": 200, "response_body": None}
    base.update(fields)
    return base


# ---- request example ------------------------------------------------------------

def test_request_example_path_value_replaces_query_value_in_place():
    c = call(query_params={"post_id": "7", "page": "1"})
    assert brennic._build_request_example(c) == {"params": {"post_id": "42", "page": "1"}, "body": None}
    assert list(brennic._build_request_example(c)["params"]) == ["post_id", "page"]
    c = call(query_params={"page": "1"})
    assert list(brennic._build_request_example(c)["params"]) == ["page", "post_id"]
    assert brennic._build_request_example(call())["params"] == {"post_id": "42"}


def test_request_example_is_an_independent_copy():
    c = call(path="/admin-api/system/post/list", query_params={"f": ["a"]},
             request_body={"items": [{"x": 1}]})
    before = copy.deepcopy(c)
    ex = brennic._build_request_example(c)
    ex["params"]["f"].append("b")
    ex["body"]["items"][0]["x"] = 2
    assert c == before
    assert brennic._build_request_example(call(path="/admin-api/system/post/list")) == {"params": {}, "body": None}


# ---- assertion hints ------------------------------------------------------------

@pytest.mark.parametrize("status, body, hints", [
    (200, {"code": 0, "data": {"id": 1, "name": "a", "remark": None}, "msg": ""},
     {"data_path": "data", "stable_keys": ["id", "name"], "field_types": {"id": "integer", "name": "string"},
      "data_truthy": True}),
    (201, {"data": {"b": True, "f": 1.5, "l": [], "m": {}}},
     {"data_path": "data", "stable_keys": ["b", "f", "l", "m"],
      "field_types": {"b": "boolean", "f": "number", "l": "array", "m": "object"}, "data_truthy": True}),
    (299, {"code": 0, "msg": "ok", "data": None},
     {"data_path": "", "stable_keys": ["code", "msg"], "field_types": {"code": "integer", "msg": "string"},
      "data_truthy": True}),
    ("200", {"data": [1], "result": {"k": 1}},
     {"data_path": "result", "stable_keys": ["k"], "field_types": {"k": "integer"}, "data_truthy": True}),
    (200, {"data": {"only": None}}, {"data_path": "data", "data_truthy": True}),
    (200, {"data": [1, 2]}, {"data_path": "", "stable_keys": ["data"], "field_types": {"data": "array"},
                             "data_truthy": True}),
    (200, [], {"data_path": "", "data_truthy": False}),
    (200, "", {"data_path": "", "data_truthy": False}),
    (200, "x", {"data_path": "", "data_truthy": True}),
    (200.9, 0, {"data_path": "", "data_truthy": False}),
    (200, {"data": {}}, None),
    (200, True, None),
    (204, None, None),
    (199, {"data": {"a": 1}}, None),
    (300, {"data": {"a": 1}}, None),
    (None, {"data": {"a": 1}}, None),
])
def test_assertion_hints(status, body, hints):
    got = brennic._build_assertion_hints(call(status_code=status, response_body=body))
    assert got == hints
    if got:
        assert list(got) == list(hints)


def test_assertion_hints_bad_status_text_is_a_value_error():
    with pytest.raises(ValueError):
        brennic._build_assertion_hints(call(status_code="ok"))


@pytest.mark.parametrize("body, expected", [
    ({"data": [1], "result": {"k": 1}}, ({"k": 1}, "result")),
    ({"payload": {}, "content": {"a": 1}}, ({}, "payload")),
    ({"content": None}, ({"content": None}, "")),
    ([{"data": {}}], ([{"data": {}}], "")),
])
def test_data_container(body, expected):
    assert brennic._extract_data_container(body) == expected


# ---- pagination -----------------------------------------------------------------

def test_pagination_cases_for_page_and_size_params():
    ex = {"params": {"pageNo": "1", "pageSize": "10"}, "body": None}
    before = copy.deepcopy(ex)
    specs = brennic._build_pagination_cases(ex)
    assert ex == before
    assert [(s["test_data"]["params"]["pageNo"], s["test_data"]["params"]["pageSize"]) for s in specs] == [
        (0, "10"), (-1, "10"), (999999, "10"), ("1", 0), ("1", -1), ("1", 10000)]
    assert [s["test_type"] for s in specs] == ["positive"] + ["negative"] * 5
    assert specs[0] == {
        "testpoint": "分页字段 `pageNo` 取边界值 0（页码取 0（小于最小合法值））。",
        "expectation": "响应要么返回 HTTP 200 且 data 数组为空 / 业务码为成功值，要么返回 HTTP 400 或明确的参数校验错误码；"
                       "请按业务约定收紧具体期望。",
        "test_type": "positive", "case_category": "boundary", "design_method": "boundary_value", "priority": "P2",
        "test_data": {"params": {"pageNo": 0, "pageSize": "10"}, "body": None},
    }
    assert [s["testpoint"] for s in specs[3:]] == [
        "分页字段 `pageSize` 取边界值 0（页长取 0）。",
        "分页字段 `pageSize` 取边界值 -1（页长取负数）。",
        "分页字段 `pageSize` 取边界值 10000（页长过大（疑似拒绝服务边界））。",
    ]


def test_pagination_cases_in_the_body_and_none_without_fields():
    ex = {"params": {"q": "x"}, "body": {"current": 1, "offset": 0}}
    specs = brennic._build_pagination_cases(ex)
    assert [s["test_data"] for s in specs] == [
        {"params": {"q": "x"}, "body": {"current": v, "offset": 0}} for v in (0, -1, 999999)]
    assert brennic._build_pagination_cases({"params": {"offset": 1, "pageToken": "a"}, "body": [1]}) == []


# ---- injection ------------------------------------------------------------------

def catalog(**entries):
    return {name: {"type": t, "invalid": [], "boundary": [], "attack": attack} for name, (t, attack) in entries.items()}


def test_injection_prefers_the_body_and_skips_unusable_fields():
    ex = {"params": {"name": "p", "kw": "k"}, "body": {"name": "b"}}
    cat = catalog(id=("Long", ["' OR 1=1"]), nulls=("String", [None]), absent=("String", ["x"]),
                  name=("String", [None, "<script>"]), kw=("str", ["z"]))
    field, payload, data = brennic._build_injection_case(ex, cat)
    assert (field, payload) == ("name", "<script>")
    assert data == {"params": {"name": "p", "kw": "k"}, "body": {"name": "<script>"}}
    assert ex["body"] == {"name": "b"}

    field, payload, data = brennic._build_injection_case({"params": {"kw": "k"}, "body": None}, cat)
    assert (field, payload, data) == ("kw", "z", {"params": {"kw": "z"}, "body": None})
    assert brennic._build_injection_case({"params": {}, "body": None}, cat) is None


# ---- invalid values -------------------------------------------------------------

@pytest.mark.parametrize("declared, expected", [
    ("Long", "abc"), ("Integer", "abc"), ("float", "abc"), ("DOUBLE", "abc"), ("int", "abc"),
    ("String", ""), ("number", ""), ("Boolean", ""),
])
def test_invalid_value_for_type(declared, expected):
    assert brennic._invalid_value_for_type(declared) == expected


def test_invalid_value_for_type_takes_text_only():
    with pytest.raises(TypeError):
        brennic._invalid_value_for_type(None)


@pytest.mark.parametrize("value, expected", [
    (True, "not-a-bool"), (False, "not-a-bool"), (0, "abc"), (3.5, "abc"), ("123", "abc"), ("٣", "abc"),
    ("-1", ""), ("1.5", ""), ("abc", ""), ("", ""), ([1], ""), (None, ""),
])
def test_invalid_value_for_value(value, expected):
    assert brennic._invalid_value_for_value(value) == expected


# ---- dependency binding ---------------------------------------------------------

def dep(location, field, strategy="scalar", supported=True):
    return {"source": "param_link", "target_location": location, "binding_supported": supported,
            "binding_strategy": strategy, "binding_field": field}


@pytest.mark.parametrize("example, dependency, expected", [
    ({"params": {"id": "42", "page": "1"}, "body": {"a": 1}}, dep("path_segment", "id"),
     {"params": {"id": 999999999, "page": "1"}, "body": {"a": 1}}),
    ({"params": {"page": "1"}, "body": None}, dep("query_param", "id"),
     {"params": {"page": "1", "id": 999999999}, "body": None}),
    ({"params": {}, "body": {"name": "x"}}, dep("body_field", "ids", "array_singleton"),
     {"params": {}, "body": {"name": "x", "ids": [999999999]}}),
    ({"params": None, "body": None}, dep("body_field", "id"), {"params": {}, "body": {"id": 999999999}}),
    ({"params": {}, "body": [1]}, dep("body_field", "id"), None),
    ({"params": {}, "body": None}, dep("query_param", "id", supported=False), None),
    ({"params": {}, "body": None}, {"source": "prior_call", "binding_field": "id"}, None),
    ({"params": {}, "body": None}, dep("query_param", ""), None),
    ({"params": {}, "body": None}, dep("query_param", "id", "nested"), None),
    ({"params": {}, "body": None}, dep("query_param", "id", None), None),
    ({"params": {}, "body": None}, dep("header", "id"), None),
])
def test_apply_dependency_binding(example, dependency, expected):
    before = copy.deepcopy(example)
    got = brennic._apply_dependency_binding(example, dependency, 999999999)
    assert got == expected
    if got is not None:
        assert list(got["params"]) == list(expected["params"])
        got["params"]["new"] = 1
        if isinstance(got["body"], dict):
            got["body"]["new"] = 1
    assert example == before
