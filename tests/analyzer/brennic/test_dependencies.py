"""Dependencies from stored parameter links, and the prior-call inference."""
import copy

import pytest

from helpers.sessions import make_call, make_link

TARGET = dict(id=20, seq=20, method="PUT", path="/admin-api/system/user/update",
              request_body={"id": 42, "user": {"id": 42}, "userId": 42, "deptId": 3})
SOURCE = dict(id=10, seq=10, method="POST", path="/admin-api/system/user/create",
              request_body={"username": "zhang", "deptId": 3}, response_body={"code": 0, "data": 42},
              actor="admin")


def _deps(b, links, calls=()):
    target = make_call(**TARGET)
    source = make_call(**SOURCE)
    cm = {c["id"]: c for c in [source, *calls, target]}
    return b._build_dependencies(target, links, cm)


def test_best_link_and_binding_link_differ(b):
    links = [
        make_link(20, 10, source_field="data.id", matched_value=42, confidence=0.9,
                  target_location="body_field", target_field="user.id"),
        make_link(20, 10, source_field="data.userId", matched_value=42, confidence=0.7,
                  target_location="body_field", target_field="userId"),
    ]
    (dep,) = _deps(b, links)
    assert list(dep) == ["name", "method", "path", "controller_method", "resource_name", "ref_field",
                         "source_call_id", "source", "source_label", "description", "actor",
                         "target_location", "target_field", "binding_supported", "binding_strategy",
                         "binding_field", "body_schema", "response_data_type"]
    assert dep["name"] == "create user"
    assert dep["method"] == "POST"
    assert dep["path"] == "/admin-api/system/user/create"
    assert dep["controller_method"] == "createUser"
    assert dep["resource_name"] == "user"
    assert dep["ref_field"] == "id"
    assert dep["source_call_id"] == 10
    assert dep["source"] == "param_link"
    assert dep["source_label"] == "matched from param_link"
    assert dep["description"] == "proxy recording: userId matched data.id (value=42, confidence=0.9)"
    assert dep["actor"] == "admin"
    assert (dep["target_location"], dep["target_field"], dep["binding_supported"],
            dep["binding_strategy"], dep["binding_field"]) == ("body_field", "userId", True, "scalar", "userId")
    assert dep["body_schema"] == {
        "username": {"type": "string", "example": "zhang", "max": 10, "max_source": "heuristic", "required": True},
        "deptId": {"type": "int", "example": 3, "required": True},
    }
    assert dep["response_data_type"] == "Long"


def test_unsupported_binding_only(b):
    links = [make_link(20, 10, target_field="user.id")]
    (dep,) = _deps(b, links)
    assert dep["binding_supported"] is False
    assert dep["binding_error"] == "nested object/array binding is not supported automatically"
    assert "binding_strategy" not in dep and "binding_field" not in dep


@pytest.mark.parametrize("source_field, matched, conf, ref_field, text", [
    ("req.deptId", 3, 1.0, "deptId", "proxy recording: id matched deptId (value=3, confidence=1.0)"),
    ("data", "abc", 0.85, "id", "proxy recording: id matched data (value=abc, confidence=0.85)"),
    ("req.data", None, 0.5, "id", "proxy recording: id matched data (value=None, confidence=0.5)"),
    ("data.list[0].userId", True, 1, "userId", "proxy recording: id matched data.list[0].userId (value=True, confidence=1)"),
    ("data.records[0]", 1.5, 0.9, "records", "proxy recording: id matched data.records[0] (value=1.5, confidence=0.9)"),
])
def test_ref_field_and_description(b, source_field, matched, conf, ref_field, text):
    (dep,) = _deps(b, [make_link(20, 10, source_field=source_field, matched_value=matched, confidence=conf)])
    assert dep["ref_field"] == ref_field
    assert dep["description"] == text


def test_equal_links_the_earlier_wins(b):
    links = [make_link(20, 10, source_field="data.a", target_field="a"),
             make_link(20, 10, source_field="data.b", target_field="b")]
    (dep,) = _deps(b, links)
    assert dep["ref_field"] == "a" and dep["binding_field"] == "a"


def test_groups_follow_first_occurrence(b):
    other = make_call(id=11, seq=11, method="GET", path="/admin-api/system/dept/get", request_body=[1])
    links = [make_link(20, 11, target_field="deptId"), make_link(20, 10, target_field="id"),
             make_link(20, 11, target_field="deptId", confidence=0.95)]
    deps = _deps(b, links, [other])
    assert [d["source_call_id"] for d in deps] == [11, 10]
    assert "body_schema" not in deps[0]   # a list body gives no schema
    assert deps[0]["name"] == "get dept"


def test_unknown_sources_fall_back_to_prior_call(b):
    # links whose sources are unknown behave like no links
    target = make_call(id=5, seq=5, method="DELETE", path="/api/order/77/items/9/remove")
    prior = make_call(id=2, seq=2, method="POST", path="/api/order/77/items/9")
    cm = {2: prior, 5: target, 3: {}}
    deps = b._build_dependencies(target, [make_link(5, 99), make_link(5, 3)], cm)
    (dep,) = deps
    assert dep["source"] == "prior_call"
    assert dep["source_label"] == "inferred from prior_call"
    assert dep["description"] == "requires prior state from POST /api/order/{order_id}/items/{item_id}"
    assert "target_location" not in dep and "binding_supported" not in dep
    assert b._build_dependencies(make_call(), [], {}) == []


def test_link_errors(b):
    target = make_call(**TARGET)
    cm = {10: make_call(**SOURCE), 20: target}
    bad = make_link(20, 10)
    del bad["source_call_id"]
    with pytest.raises(KeyError, match="source_call_id"):
        b._build_dependencies(target, [bad], cm)
    bad = make_link(20, 10)
    del bad["confidence"]
    with pytest.raises(KeyError, match="confidence"):
        b._build_dependencies(target, [bad], cm)
    with pytest.raises(TypeError, match="call_map"):
        b._build_dependencies(target, [], [])


@pytest.mark.parametrize("location, field, expected", [
    ("query_param", "ids[0]", {"binding_supported": True, "binding_strategy": "array_singleton", "binding_field": "ids"}),
    ("query_param", "ids[1]", {"binding_supported": False, "binding_error": "nested object/array binding is not supported automatically"}),
    ("body_field", "1abc", {"binding_supported": False, "binding_error": "nested object/array binding is not supported automatically"}),
    ("body_field", "", {"binding_supported": False, "binding_error": "nested object/array binding is not supported automatically"}),
    ("query_param", "page-size", {"binding_supported": True, "binding_strategy": "scalar", "binding_field": "page-size"}),
    ("query_param", "_x\n", {"binding_supported": False, "binding_error": "nested object/array binding is not supported automatically"}),
    ("path_segment", "path[x]", {"binding_supported": False, "binding_error": "unrecognized path segment format"}),
    ("path_segment", "path[1]", {"binding_supported": False, "binding_error": "path segment could not be mapped to a path param name"}),
    ("path_segment", "path[2]", {"binding_supported": True, "binding_strategy": "scalar", "binding_field": "user_id"}),
    ("", "id", {"binding_supported": False, "binding_error": "unsupported target location: "}),
    ("header", "id", {"binding_supported": False, "binding_error": "unsupported target location: header"}),
])
def test_normalize_dependency_binding(b, location, field, expected):
    target = make_call(path="/api//user/{id}")
    d = b._normalize_dependency_binding(target, target_location=location, target_field=field)
    assert d == {"target_location": location, "target_field": field, **expected}
    assert list(d)[:3] == ["target_location", "target_field", "binding_supported"]


@pytest.mark.parametrize("path, index, expected", [
    ("/admin-api/system/user/{id}", 3, "user_id"),
    ("/api/user/{id}", 1, None),
    ("/api//user/{id}", 2, "user_id"),
    ("/api/order/77/items/9", 2, "order_id"),
    ("/api/order/77/items/9", 4, "item_id"),
    ("/api/order/list", 2, None),
])
def test_path_param_name_for_segment(b, path, index, expected):
    assert b._path_param_name_for_segment(make_call(path=path), index) == expected


def test_pick_binding_link(b):
    target = make_call(path="/api/user/update")
    a = make_link(1, 2, confidence=0.99, target_field="user.id")
    c = make_link(1, 2, confidence=None, target_field="userId")
    d = make_link(1, 2, confidence=0.5, target_field="uid")
    link, desc = b._pick_binding_link(target, [a, c, d])
    assert link == d and desc["binding_field"] == "uid"
    link, desc = b._pick_binding_link(target, [a])
    assert link == a and desc["binding_supported"] is False


def test_build_dependency_payload_without_binding(b):
    src = make_call(id=None, method="POST", path="/admin-api/system/dict-data/create", request_body={})
    del src["actor"]
    p = b._build_dependency_payload(src, source_resource="dict_data", controller_resource="dict_data",
                                    ref_field="id", source="other", description="d")
    assert p["name"] == "create dict data"
    assert p["source_label"] == "other"
    assert p["source_call_id"] is None and p["actor"] is None
    assert list(p)[-2:] == ["actor", "response_data_type"]
    with pytest.raises(TypeError, match="binding"):
        b._build_dependency_payload(src, source_resource="a", controller_resource="a", ref_field="id",
                                    source="s", description="d", binding=[])


# ---- prior-call inference ---------------------------------------------------------


def _w(id, method, path, status=200, seq=None):
    return make_call(id=id, seq=id if seq is None else seq, method=method, path=path, status_code=status)


@pytest.mark.parametrize("candidates, target, expected_id", [
    # two shared trailing tokens and one shared value: 25, found
    ([_w(1, "POST", "/api/sys/user/role/77")], _w(9, "GET", "/api/admin/user/role/77"), 1),
    # one shared token needs three shared values
    ([_w(1, "PUT", "/api/role/100001/100002")], _w(9, "GET", "/api/x/role/100001/100002"), None),
    ([_w(1, "PUT", "/api/role/a1b2c3d4e5/b1b2c3d4e5/c1b2c3d4e5")],
     _w(9, "GET", "/api/x/role/a1b2c3d4e5/b1b2c3d4e5/c1b2c3d4e5"), 1),
    # status bound, methods, seq
    ([_w(1, "POST", "/api/sys/user/role/77", status=399)], _w(9, "GET", "/api/a/user/role/77"), 1),
    ([_w(1, "POST", "/api/sys/user/role/77", status=None)], _w(9, "GET", "/api/a/user/role/77"), 1),
    ([_w(1, "POST", "/api/sys/user/role/77", status=400)], _w(9, "GET", "/api/a/user/role/77"), None),
    ([_w(1, "post", "/api/sys/user/role/77")], _w(9, "GET", "/api/a/user/role/77"), 1),
    ([_w(1, "GET", "/api/sys/user/role/77"), _w(2, "DELETE", "/api/sys/user/role/77")],
     _w(9, "GET", "/api/a/user/role/77"), None),
    ([_w(1, "POST", "/api/sys/user/role/77", seq=None)], _w(9, "GET", "/api/a/user/role/77"), 1),
    ([_w(1, "POST", "/api/sys/user/role/77")], _w(9, "GET", "/api/a/user/role/77", seq=0), None),
    ([_w(10, "POST", "/api/sys/user/role/77")], _w(9, "GET", "/api/a/user/role/77"), None),
    # no path parameter on the target
    ([_w(1, "POST", "/api/sys/user/role/77")], _w(9, "GET", "/api/a/user/role"), None),
    # equal scores: the first in map order; a higher score replaces it
    ([_w(1, "PUT", "/api/a/user/role/77"), _w(2, "POST", "/api/b/user/role/77")],
     _w(9, "GET", "/api/c/user/role/77"), 1),
    ([_w(1, "PUT", "/api/a/user/role/77"), _w(2, "POST", "/api/b/sys/user/role/77")],
     _w(9, "GET", "/api/c/sys/user/role/77"), 2),
    # a POST beats a PUT of equal score against a DELETE target
    ([_w(1, "PUT", "/api/a/user/role/77"), _w(2, "POST", "/api/b/user/role/77")],
     _w(9, "DELETE", "/api/c/user/role/77"), 2),
    # placeholders contribute their own text
    ([_w(1, "POST", "/api/sys/user/role/{id}")], _w(9, "GET", "/api/a/user/role/{id}"), 1),
])
def test_infer_stateful_dependency(b, candidates, target, expected_id):
    if target["seq"] == 0:
        target["seq"] = None
    cm = {c["id"]: c for c in candidates}
    cm[target["id"]] = target
    before = copy.deepcopy(cm)
    dep = b._infer_stateful_dependency(target, cm)
    assert cm == before
    if expected_id is None:
        assert dep is None
    else:
        assert dep["source_call_id"] == expected_id
        assert dep["source"] == "prior_call"


def test_prior_call_payload(b):
    source = _w(1, "POST", "/api/shop/order/55/items")
    target = _w(2, "GET", "/api/mall/order/55/items/detail")
    dep = b._infer_stateful_dependency(target, {1: source, 2: target})
    assert dep["ref_field"] == "order_id"
    assert dep["description"] == "requires prior state from POST /api/shop/order/{order_id}/items"
    assert dep["name"] == "post order items"
    assert "binding_supported" not in dep


def test_prior_call_errors(b):
    target = _w(9, "GET", "/api/a/user/role/77")
    with pytest.raises(ValueError):
        b._infer_stateful_dependency(target, {1: _w(1, "POST", "/x", seq="abc")})
    broken = _w(1, "POST", "/x")
    del broken["path"]
    with pytest.raises(KeyError, match="path"):
        b._infer_stateful_dependency(target, {1: broken})


def test_prior_call_helpers(b):
    call = make_call(path="/api//order/{oid}/items/9/x")
    assert b._call_path_param_values(call) == {"order_id": "oid", "item_id": "9"}
    assert b._call_path_param_values(make_call(path="/api/x")) == {}
    assert b._resource_tokens("/admin-api/system/user/profile/update") == ["user", "profile"]
    assert b._common_suffix_length(["system", "user"], ["user"]) == 1
    assert b._common_suffix_length(["sys", "user", "role"], ["admin", "user", "role"]) == 2
    assert b._common_suffix_length(["dept"], ["user"]) == 0
    assert b._common_suffix_length([], ["user"]) == 0
    with pytest.raises(TypeError, match="left"):
        b._common_suffix_length("ab", [])
