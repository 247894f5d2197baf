"""The endpoint index: records, position keys, the index file, the lookup and
the controller scan over small Spring-style trees."""

import json
import os

import pytest

from zorvat.analyzer.backend_enrich import mardeck
from zorvat.analyzer.backend_enrich.mardeck import ControllerEndpoint, PathParam, RequestBodyInfo


def endpoint(method="GET", path="/users/{id}", **kw):
    kw.setdefault("file", "UserController.java")
    kw.setdefault("class_name", "UserController")
    kw.setdefault("java_method", "get")
    return ControllerEndpoint(method, path, mardeck.to_position_key(path), **kw)


# ---- records -------------------------------------------------------------------------


def test_records_are_mutable_values_that_change_in_place():
    ep = endpoint()
    assert (ep.permission, ep.operation_summary, ep.class_tag, ep.request_body) == (None, None, None, None)
    assert (ep.path_params, ep.return_type_raw, ep.package, ep.warnings) == ([], "", "", [])
    other = endpoint()
    ep.warnings.append("late warning")
    ep.path_params.append(PathParam("id", "Long", 0))
    ep.path_params[0].name = "userId"
    ep.request_body = RequestBodyInfo("UserReqVO", "UserReqVO")
    ep.request_body.validation_groups.append("Add")
    ep.permission = "user:read"
    assert ep.warnings == ["late warning"] and other.warnings == []
    assert ep.path_params == [PathParam(name="userId", java_type="Long", position=0)]
    assert ep.request_body == RequestBodyInfo("UserReqVO", "UserReqVO", ["Add"])
    assert ep != other
    assert repr(ep.path_params[0]) == "PathParam(name='userId', java_type='Long', position=0)"
    assert repr(endpoint()).startswith("ControllerEndpoint(http_method='GET', path_template='/users/{id}', ")
    # what a later step reads sees the change
    assert mardeck.lookup([ep], "GET", "/users/{x}").warnings == ["late warning"]


def test_record_arguments_are_checked():
    with pytest.raises(TypeError):
        ControllerEndpoint("GET", "/a", "/a", "A.java", "A")
    with pytest.raises(TypeError):
        ControllerEndpoint("GET", "/a", "/a", "A.java", "A", "m", path_params=["id"])
    with pytest.raises(TypeError):
        PathParam("id", "Long", "0")


# ---- position keys ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "path, key",
    [
        ("", ""),
        ("/", "/"),
        ("///", "/"),
        ("users/{id}", "/users/{*}"),
        ("/users/{userId}/", "/users/{*}"),
        ("/users/{user_id}", "/users/{*}"),
        ("/a/{x}{y}", "/a/{*}{*}"),
        ("/files/{name}.{ext}", "/files/{*}.{*}"),
        ("/x/{a/b}", "/x/{a/b}"),
        ("/a/{id:\\d+}", "/a/{*}"),
        ("/a/{id:\\d{3}}", "/a/{id:\\d{*}}"),
        ("{}", "/{*}"),
        ("/Users/{ID}", "/Users/{*}"),
        ("/a//", "/a"),
        ("/a//b/{订单}", "/a//b/{*}"),
    ],
)
def test_position_key(path, key):
    assert mardeck.to_position_key(path) == key


# ---- lookup ----------------------------------------------------------------------------


def test_lookup():
    first, second = endpoint(java_method="first"), endpoint(java_method="second")
    failed = ControllerEndpoint("?", "?", "?", "Broken.java", "?", "?", warnings=["scan_failed: x"])
    root = endpoint(path="")
    eps = [failed, endpoint("POST"), first, second, root]
    assert mardeck.lookup(eps, "get", "/users/{user_id}") is first
    assert mardeck.lookup(eps, "GET", "/admin-api/users/{id}") is None
    assert mardeck.lookup(eps, "GET", "?") is None
    assert mardeck.lookup(eps, "GET", "") is root
    assert mardeck.lookup(eps, "DELETE", "/users/1") is None


# ---- index file ------------------------------------------------------------------------


def test_index_round_trip(tmp_path):
    eps = [
        endpoint(
            permission="system:user:query",
            operation_summary="获得用户",
            class_tag="管理后台 - 用户",
            path_params=[PathParam("id", "Long", 0)],
            request_body=RequestBodyInfo("UserReqVO", "UserReqVO", ["Add", "Default"]),
            return_type_raw="CommonResult<UserRespVO>",
            package="cn.shop.module.system.controller.admin",
        ),
        endpoint("POST", "/users"),
        ControllerEndpoint("?", "?", "?", "Bad.java", "?", "?", warnings=["scan_failed: ValueError('x')"]),
    ]
    path = tmp_path / "deep" / "er" / "index.json"
    mardeck.save_index(eps, path)
    raw = path.read_bytes()
    assert raw.endswith(b"}\n")
    doc = json.loads(raw)
    assert list(doc) == ["schema", "endpoints"] and doc["schema"] == "mardeck/2"
    assert list(doc["endpoints"][0]) == [
        "http_method", "path_template", "position_key", "file", "class_name", "java_method", "permission",
        "operation_summary", "class_tag", "path_params", "request_body", "return_type_raw", "package", "warnings",
    ]
    assert "获得用户" in raw.decode("utf-8")
    assert raw.decode("utf-8") == json.dumps(doc, indent=2, ensure_ascii=False) + "\n"
    loaded = mardeck.load_index(str(path))
    assert loaded == eps
    assert loaded[0].path_params[0] == PathParam("id", "Long", 0)

    mardeck.save_index([], path)
    assert json.loads(path.read_text())["endpoints"] == []
    assert mardeck.load_index(path) == []


def write(path, content):
    path.write_text(content if isinstance(content, str) else json.dumps(content), encoding="utf-8")
    return path


ONE = {"http_method": "GET", "path_template": "/a", "position_key": "/a", "file": "A.java", "class_name": "A",
       "java_method": "a"}


@pytest.mark.parametrize(
    "content",
    [
        {"schema": "mardeck/1", "endpoints": []},
        {"endpoints": []},
        '{"schema": "mardeck/2", "endpoints": [',
        "",
    ],
)
def test_unusable_index_files_load_as_none(tmp_path, content):
    assert mardeck.load_index(write(tmp_path / "i.json", content)) is None


def test_index_file_edge_shapes(tmp_path):
    assert mardeck.load_index(tmp_path / "missing.json") is None
    assert mardeck.load_index(tmp_path) is None  # a directory: a read error
    assert mardeck.load_index(write(tmp_path / "i.json", {"schema": "mardeck/2"})) == []
    body_text = dict(ONE, request_body="UserReqVO", other_ignored=None)
    del body_text["other_ignored"]
    loaded = mardeck.load_index(write(tmp_path / "i.json", {"schema": "mardeck/2", "endpoints": [body_text], "x": 1}))
    assert loaded == [ControllerEndpoint("GET", "/a", "/a", "A.java", "A", "a")]
    no_groups = dict(ONE, request_body={"type_name": "X", "raw_type": "X"})
    assert mardeck.load_index(write(tmp_path / "i.json", {"schema": "mardeck/2", "endpoints": [no_groups]}))[
        0
    ].request_body == RequestBodyInfo("X", "X")


@pytest.mark.parametrize(
    "content, error",
    [
        (["mardeck/2"], TypeError),
        ({"schema": "mardeck/2", "endpoints": [dict(ONE, path_params=None)]}, TypeError),
        ({"schema": "mardeck/2", "endpoints": [dict(ONE, path_params=[1])]}, TypeError),
        ({"schema": "mardeck/2", "endpoints": [{k: v for k, v in ONE.items() if k != "file"}]}, TypeError),
        ({"schema": "mardeck/2", "endpoints": [dict(ONE, extra=1)]}, TypeError),
        ({"schema": "mardeck/2", "endpoints": [1]}, TypeError),
    ],
)
def test_index_file_of_another_shape_fails(tmp_path, content, error):
    with pytest.raises(error):
        mardeck.load_index(write(tmp_path / "i.json", content))


def test_index_file_that_is_not_utf8_fails(tmp_path):
    path = tmp_path / "i.json"
    path.write_bytes(b'{"schema": "mardeck/2", "endpoints": [], "x": "\xff"}')
    with pytest.raises(ValueError, match="utf-8"):
        mardeck.load_index(path)
