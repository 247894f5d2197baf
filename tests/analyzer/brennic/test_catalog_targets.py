"""The field data catalog, the numeric boundary pick and the pagination targets."""
import copy

import pytest

from zorvat.analyzer import planning


def test_catalog_order_and_replacement(b, monkeypatch):
    api_params = {"path": [{"name": "id", "type": "Long", "required": True}],
                  "query": [{"name": "id", "type": "String"}, {"name": "q"}],
                  "body": "XReqVO", "header": []}
    body_schema = {"q": {"type": "int", "required": True}, "flag": {"required": True}}
    catalog = b._build_field_catalog(api_params, body_schema)
    assert list(catalog) == ["id", "q", "flag"]
    assert catalog["id"] == planning.build_field_data_catalog("id", "String", source="query")
    assert catalog["q"] == planning.build_field_data_catalog("q", "int", source="body", schema=body_schema["q"])
    assert catalog["flag"]["type"] == "string"
    assert b._build_field_catalog({}, None) == {}
    assert b._build_field_catalog({"path": None, "query": []}, {}) == {}


def test_catalog_errors(b):
    with pytest.raises(KeyError, match="name"):
        b._build_field_catalog({"path": [{"type": "Long"}]}, None)
    with pytest.raises(TypeError, match="api_params"):
        b._build_field_catalog(None, None)
    with pytest.raises(TypeError, match="body_schema"):
        b._build_field_catalog({}, [])


@pytest.mark.parametrize("entry, expected", [
    ({"invalid": [None, "x", "y"]}, "x"),
    ({"invalid": [None, None]}, None),
    ({"invalid": []}, None),
    ({"boundary": [1]}, None),
    ({"invalid": [False, 1]}, False),
    ({"invalid": [0]}, 0),
    ({"invalid": [""]}, ""),
    ({}, None),
])
def test_pick_catalog_tier(b, entry, expected):
    assert b._pick_catalog_tier({"f": entry}, "f", "invalid") == expected
    assert b._pick_catalog_tier({"f": entry}, "g", "invalid") is None


def test_pick_catalog_tier_kinds(b):
    with pytest.raises(TypeError, match="catalog"):
        b._pick_catalog_tier([], "f", "invalid")
    with pytest.raises(TypeError, match="name"):
        b._pick_catalog_tier({}, 1, "invalid")


def _entry(type_, boundary):
    return {"type": type_, "invalid": [], "boundary": boundary, "attack": []}


@pytest.mark.parametrize("catalog, example, expected", [
    # the first numeric field with a boundary value wins, in catalog order
    ({"a": _entry("int", []), "b": _entry("Long", [7])}, {"params": {"a": 1, "b": 2}, "body": None},
     ("b", 7, {"params": {"a": 1, "b": 7}, "body": None})),
    ({"id": _entry("Long", [0]), "age": _entry("int", [-1])},
     {"params": {"id": "5"}, "body": {"age": 3}},
     ("id", 0, {"params": {"id": 0}, "body": {"age": 3}})),
    # a name in both places changes the params only
    ({"x": _entry("number", [1.5])}, {"params": {"x": 1}, "body": {"x": 2}},
     ("x", 1.5, {"params": {"x": 1.5}, "body": {"x": 2}})),
    # a body field while the body is a list is passed over
    ({"age": _entry("int", [0]), "n": _entry("Float", [9])}, {"params": {"n": 1}, "body": [{"age": 1}]},
     ("n", 9, {"params": {"n": 9}, "body": [{"age": 1}]})),
    ({"a": _entry("Number", [1]), "b": _entry("BigDecimal", [1]), "c": _entry(None, [1])},
     {"params": {"a": 1, "b": 1, "c": 1}, "body": None}, None),
    ({"deep": _entry("int", [0])}, {"params": {}, "body": {"o": {"deep": 1}}}, None),
    ({}, {"params": {}, "body": None}, None),
])
def test_build_boundary_case(b, catalog, example, expected):
    before = copy.deepcopy(example)
    assert b._build_boundary_case(example, catalog) == expected
    assert example == before


def test_numeric_types_constant(b):
    assert b._NUMERIC_TYPES == {"Long", "Integer", "int", "long", "Double", "Float", "double", "float", "number"}


@pytest.mark.parametrize("name, kind", [
    ("pageNo", "page"), ("page_num", "page"), ("PageIndex", "page"), ("current_page", "page"),
    ("current", "page"), ("page-index", "page"), ("PAGENO", "page"),
    ("pageSize", "size"), ("page-size", "size"), ("per_page", "size"), ("limit", "size"), ("rows", "size"),
    ("size", "size"),
    ("pageNumber", None), ("page_number", None), ("offset", None), ("total", None), ("pageToken", None),
])
def test_classify_pagination_field(b, name, kind):
    assert b._classify_pagination_field(name) == kind


def test_iter_pagination_targets(b):
    example = {"params": {"pageNo": "1", "x": 1, "pageSize": "10"}, "body": {"current": 1, "pageNo": 2}}
    assert b._iter_pagination_targets(example) == [
        ("params", "pageNo", "page"), ("params", "pageSize", "size"),
        ("body", "current", "page"), ("body", "pageNo", "page")]
    assert b._iter_pagination_targets({"params": None, "body": [{"page": 1}]}) == []
    assert b._iter_pagination_targets({"params": {}, "body": None}) == []
    with pytest.raises(TypeError, match="name"):
        b._classify_pagination_field(None)
    assert b._PAGINATION_PAGE_KEYS == {"pageno", "pagenum", "page", "pageindex", "current", "currentpage"}
    assert b._PAGINATION_SIZE_KEYS == {"pagesize", "size", "limit", "perpage", "rows"}
