"""Body schema inference, schema merging, response data type and wrapper names."""

import datetime

import pytest

from zorvat.analyzer import veskom


@pytest.mark.parametrize("body", [None, {}, [1, 2], "abc", 3, True])
def test_no_schema_for_non_map_bodies(body):
    assert veskom.infer_body_schema(body) is None


def test_schema_of_one_body_in_key_order():
    schema = veskom.infer_body_schema({"name": "abc", "age": 3, "items": ["x"], "extra": None})
    assert schema == {
        "name": {"type": "string", "example": "abc", "max": 10, "max_source": "heuristic", "required": True},
        "age": {"type": "int", "example": 3, "required": True},
        "items": {"type": "array", "example": ["x"], "required": True},
        "extra": {"type": "object", "required": True},
    }
    assert list(schema) == ["name", "age", "items", "extra"]
    assert list(schema["name"]) == ["type", "example", "max", "max_source", "required"]


def test_schema_examples_are_the_recorded_values():
    body = {"items": [{"id": 1}], "tags": {"a"}, "meta": {"when": object()}}
    schema = veskom.infer_body_schema(body)
    assert schema["items"]["example"] is body["items"] and schema["meta"]["example"] is body["meta"]
    assert schema["tags"] == {"type": "string", "example": "{'a'}", "required": True}
    assert veskom.infer_response_data_type({"data": {"a"}}) == "Object"
    assert veskom.infer_response_wrapper({"code": {"a"}, "data": {"a"}}) == "CommonResult"


@pytest.mark.parametrize(
    "value, expected",
    [
        (True, {"type": "boolean", "example": True}),
        (0, {"type": "int", "example": 0}),
        (10**25, {"type": "int", "example": 10**25}),
        (1.5, {"type": "double", "example": 1.5}),
        ("", {"type": "string", "example": ""}),
        ({"a": 1}, {"type": "object", "example": {"a": 1}}),
        ("  [1, 2]", {"type": "string", "example": "  [1, 2]", "max": 20, "max_source": "heuristic", "nested_json": True}),
        ('{"a": 1}', {"type": "string", "example": '{"a": 1}', "max": 20, "max_source": "heuristic", "nested_json": True}),
        ("{not json}", {"type": "string", "example": "{not json}", "max": 20, "max_source": "heuristic"}),
        ("[1, 2", {"type": "string", "example": "[1, 2", "max": 10, "max_source": "heuristic"}),
        ('"[1]"', {"type": "string", "example": '"[1]"', "max": 10, "max_source": "heuristic"}),
        ("中文字", {"type": "string", "example": "中文字", "max": 10, "max_source": "heuristic"}),
        ((1, 2), {"type": "string", "example": "(1, 2)"}),
        (datetime.date(2024, 1, 2), {"type": "string", "example": "2024-01-02"}),
        ({1, 2}, {"type": "string", "example": "{1, 2}"}),
    ],
)
def test_infer_field(value, expected):
    field = veskom._infer_field(value)
    assert field == expected
    assert list(field) == list(expected)
    assert type(field.get("example")) is type(expected.get("example"))


@pytest.mark.parametrize(
    "length, bound",
    [(1, 10), (5, 10), (6, 20), (10, 20), (11, 30), (16, 50), (26, 64), (32, 64), (33, 100), (51, 128),
     (65, 200), (101, 255), (127, 255), (128, 500), (251, 1000), (501, 2000), (1001, 5000), (2500, 5000),
     (2501, 5002)],
)
def test_round_up_max_by_string_length(length, bound):
    assert veskom._round_up_max(2 * length) == bound
    assert veskom.infer_body_schema({"s": "x" * length})["s"]["max"] == bound


def test_round_up_max_argument():
    assert veskom._round_up_max(10.9) == 10
    assert veskom._round_up_max(-3) == 10
    assert veskom._round_up_max(10**30) == 10**30
    assert veskom._round_up_max(-(10**30)) == 10
    with pytest.raises(TypeError, match="'n'"):
        veskom._round_up_max("3")


def test_merge_schemas_basic():
    assert veskom.merge_schemas([]) == {}
    one = veskom.infer_body_schema({"a": 1})
    assert veskom.merge_schemas([one]) is one
    merged = veskom.merge_schemas([veskom.infer_body_schema({"a": 1, "b": "x"}), veskom.infer_body_schema({"a": 2})])
    assert merged == {
        "a": {"type": "int", "example": 1, "required": True, "enum_values": [1, 2]},
        "b": {"type": "string", "example": "x", "max": 10, "max_source": "heuristic", "required": False},
    }


def schemas_with(examples, type_="int"):
    return [{"f": {"type": type_, "example": e, "required": True}} for e in examples]


@pytest.mark.parametrize(
    "schemas, enum",
    [
        (schemas_with([1, 2, 10]), [1, 10, 2]),  # sorted by text form
        (schemas_with([1, 1.0, True]), None),  # one distinct value
        (schemas_with(list(range(2, 13))), None),  # eleven
        (schemas_with(list(range(2, 12))), [10, 11, 2, 3, 4, 5, 6, 7, 8, 9]),  # ten
        (schemas_with([1.5, 2.5], "double"), None),
        (schemas_with([True, False], "boolean"), None),
        (schemas_with([[1], [2], {"a": 1}]), None),  # containers are not counted
        (schemas_with(["b", "a", None]), ["a", "b"]),
        (schemas_with([1, "1"]), [1, "1"]),
    ],
)
def test_merge_enum_values(schemas, enum):
    merged = veskom.merge_schemas(schemas)["f"]
    assert merged.get("enum_values") == enum
    assert merged["required"] is True


def test_merge_keeps_first_schema_and_places_required():
    first = {"f": {"required": False, "type": "string", "example": "a"}}
    second = {"f": {"type": "int", "example": 2}, "g": {"type": "int", "example": 1}}
    merged = veskom.merge_schemas([first, second])
    assert list(merged["f"]) == ["required", "type", "example", "enum_values"]
    assert merged["f"] == {"required": True, "type": "string", "example": "a", "enum_values": [2, "a"]}
    assert merged["g"] == {"type": "int", "example": 1, "required": False}
    assert first == {"f": {"required": False, "type": "string", "example": "a"}}  # inputs unchanged


@pytest.mark.parametrize(
    "schemas, message",
    [([{"a": {}}, ["x"]], "'list' object has no attribute 'items'"),
     ([{"a": {}}, {1, 2}], "'set' object has no attribute 'items'"),
     ([{"a": "x"}, {"a": {}}], "'str' object has no attribute 'get'")],
)
def test_merge_rejects_non_maps(schemas, message):
    with pytest.raises(AttributeError, match=message):
        veskom.merge_schemas(schemas)
    with pytest.raises(TypeError, match="'schemas'"):
        veskom.merge_schemas(({"a": {}},))


@pytest.mark.parametrize(
    "body, data_type, wrapper",
    [
        ({"code": 0, "data": 42}, "Long", "CommonResult"),
        ({"code": 0, "data": 2**40}, "Long", "CommonResult"),
        ({"data": True}, "Boolean", "Unknown"),
        ({"code": 0}, "Void", "Unknown"),
        ({"data": None}, "Void", "Unknown"),
        ({"data": {}}, "Object", "Unknown"),
        ({"data": 1.5}, "Double", "Unknown"),
        ({"data": "s"}, "String", "Unknown"),
        ({"data": []}, "List", "Unknown"),
        ({"code": 0, "data": {}}, "Object", "CommonResult"),
        ({"code": 0, "result": 1}, "Void", "CommonResult"),
        ({"code": 0, "msg": "x"}, "Void", "Unknown"),
        (None, "Object", "Unknown"),
        ({}, "Object", "Unknown"),
        ([{"code": 0, "data": 1}], "Object", "Unknown"),
        ("text", "Object", "Unknown"),
    ],
)
def test_response_names(body, data_type, wrapper):
    assert veskom.infer_response_data_type(body) == data_type
    assert veskom.infer_response_wrapper(body) == wrapper
