"""The API entry parts and the assembled analysis document."""
import pytest

from helpers.sessions import make_call, make_link


@pytest.mark.parametrize("value, expected", [
    (True, "Boolean"), (False, "Boolean"), (7, "Long"), (2**70, "Long"), (1.5, "Double"),
    ("42", "Long"), (" -7 ", "Long"), ("007", "Long"), ("1_000", "Long"), ("\u0664\u0662", "Long"),
    ("", "String"), ("3.5", "String"), ("1e3", "String"), ("0x10", "String"), ("1__0", "String"),
    ("12a", "String"), (None, "String"), ([1], "String"), ({"a": 1}, "String"),
])
def test_infer_java_type(b, value, expected):
    assert b._infer_java_type(value) == expected


def test_build_params_query_entries_and_types(b):
    call = make_call(query_params={"pageNo": "1", "name": "", "flag": True, "blank": "  ",
                                   "n": " 42 ", "ids": ["1", "2"], "nothing": None})
    params = b._build_params(call)
    assert list(params) == ["query", "path", "body", "header"]
    assert params["query"] == [
        {"name": "pageNo", "type": "Long", "required": True},
        {"name": "name", "type": "String", "required": False},
        {"name": "flag", "type": "Boolean", "required": True},
        {"name": "blank", "type": "String", "required": False},
        {"name": "n", "type": "Long", "required": True},
        {"name": "ids", "type": "String", "required": True},
        {"name": "nothing", "type": "String", "required": True},
    ]
    assert params["path"] == [] and params["body"] is None and params["header"] == []


@pytest.mark.parametrize("method, path, body, expected", [
    ("GET", "/admin-api/system/user/page", None, None),
    ("POST", "/admin-api/system/user/create", {}, "UserCreateReqVO"),
    ("POST", "/admin-api/system/post/delete", {"id": 1}, "PostDeleteReqVO"),
    ("POST", "/admin-api/system/dict-type/create", [1, 2], "DictTypeCreateReqVO"),
    ("PUT", "/admin-api/system/user", "", "UserReqVO"),
    # the module prefix of the resource is dropped, capitals inside a piece are not kept
    ("POST", "/notes/userProfile/update", {"a": 1}, "UserprofileUpdateReqVO"),
])
def test_build_params_body_class(b, method, path, body, expected):
    assert b._build_params(make_call(method=method, path=path, request_body=body))["body"] == expected


def test_build_params_path_parameters(b):
    params = b._build_params(make_call(path="/admin-api/system/user/106817884"))
    assert params["path"] == [{"name": "user_id", "type": "Long", "required": True}]


def test_request_headers_skip_trim_and_order(b):
    headers = {
        "Authorization": "Bearer x", " Cookie ": "a=b", "ORIGIN": "http://x", "Tenant-Id": "1",
        "Accept": ["application/json", "text/plain"], "X-Empty": None, " Tenant-Id ": "2",
        "X-Long": "a" * 257, "X-Max": "a" * 256, "": "v", "Accept-Language": "zh-CN,zh;q=0.9",
    }
    assert b._build_request_headers(make_call(request_headers=headers)) == {
        "Tenant-Id": "2", "Accept": "application/json", "X-Max": "a" * 256,
        "Accept-Language": "zh-CN,zh;q=0.9",
    }


@pytest.mark.parametrize("headers", [None, [], "x", {}])
def test_request_headers_not_a_map(b, headers):
    assert b._build_request_headers(make_call(request_headers=headers)) == {}


@pytest.mark.parametrize("value, expected", [
    ("a1" * 12, True),                       # 24 characters, letters and digits
    ("a1" * 11 + "a", False),                # 23 characters
    ("a1" * 6 + " " + "a1" * 6, False),      # a blank inside
    ("abcdefghijklmnopqrstuvwxyzabcd", False),  # letters only
    ("123456789012345678901234", False),     # digits only
    ("eyJhbGciOi.JIUzI1NiJ9-abc_def:g=", True),
    ("550e8400-e29b-41d4-a716-446655440000", True),
    ("application/json; charset=utf-8 v2", False),
    ("a1/" * 10, False),
])
def test_looks_like_token_value(b, value, expected):
    assert b._looks_like_token_value(value) is expected


def test_headers_with_secret_names_are_not_copied(b):
    # X-Auth-User names the user a gateway logged in, no secret: copied since the rule reads its last word.
    call = make_call(request_headers={"X-Api-Key": "k1", "X-Auth-User": "u", "Session-Id": "s", "apikey": "k2",
                                      "X-Client-Secret": "c", "Tenant-Id": "1", "X-Auth-Token": "t", "Pass-Word": "p"})
    assert b._build_request_headers(call) == {"X-Auth-User": "u", "Tenant-Id": "1"}


def test_token_like_header_is_dropped(b):
    call = make_call(request_headers={"X-Trace": "a1" * 12, "X-Note": "a1" * 6 + " " + "a1" * 6})
    assert b._build_request_headers(call) == {"X-Note": "a1" * 6 + " " + "a1" * 6}


@pytest.mark.parametrize("module, resource, expected", [
    ("system", "system_user", "user"), ("system", "user", "user"),
    ("system", "system", "system"), ("system", "system_", ""),
])
def test_controller_resource(b, module, resource, expected):
    assert b._controller_resource(module, resource) == expected


@pytest.mark.parametrize("fields, expected", [
    ({"status_code": 204, "response_body": {"code": 0, "data": 1}}, ("Unknown", "Void")),
    ({"response_body": None, "response_body_text": "   "}, ("Unknown", "Void")),
    ({"response_body": None, "response_body_text": "<html></html>"}, ("Unknown", "Object")),
    ({"response_body": {"code": 0, "data": {"id": 1}}}, ("CommonResult", "Object")),
    ({"response_body": {"code": 0, "data": [1]}}, ("CommonResult", "List")),
    ({"response_body": {"code": 0, "result": True}}, ("CommonResult", "Void")),
    # a JSON array or scalar body is described like a body that is not a map
    ({"response_body": [1, 2]}, ("Unknown", "Object")),
    ({"response_body": 5, "status_code": None}, ("Unknown", "Object")),
])
def test_build_response(b, fields, expected):
    response = b._build_response(make_call(**fields))
    assert list(response) == ["wrapper", "data_type"]
    assert (response["wrapper"], response["data_type"]) == expected


@pytest.mark.parametrize("fn", ["_build_params", "_build_request_headers", "_build_response"])
def test_entry_parts_check_kind(b, fn):
    with pytest.raises(TypeError, match="call"):
        getattr(b, fn)([])


def test_kind_checks_of_text_helpers(b):
    with pytest.raises(TypeError, match="value"):
        b._looks_like_token_value(5)
    with pytest.raises(TypeError, match="resource"):
        b._controller_resource("a", None)


def _doc(b, target, calls=(), links=(), api_name=None, **kw):
    call_map = {c["id"]: c for c in [target, *calls]}
    return b._build_json(target, list(links), call_map, api_name, **kw)


def test_build_json_document_shape(b):
    target = make_call(id=3, method="POST", path="/admin-api/system/dict-type/create",
                       scheme="https", host="erp.example.com:8443", session_id=9,
                       request_body={"name": "状态", "sort": 1},
                       request_headers={"Tenant-Id": "1", "Content-Type": "application/json"},
                       response_body={"code": 0, "data": 5, "msg": ""})
    doc = _doc(b, target)
    assert list(doc) == ["_meta", "apis", "test_cases"]
    assert doc["_meta"] == {"schema_version": "2.1", "backend_repo": "proxy_recording",
                            "base_url": "https://erp.example.com:8443", "admin_api_prefix": "/admin-api",
                            "source": "proxy_recording", "session_id": 9}
    assert list(doc["_meta"]) == ["schema_version", "backend_repo", "base_url", "admin_api_prefix",
                                  "source", "session_id"]
    (api,) = doc["apis"]
    assert list(api) == ["name", "module", "method", "path", "controller_file", "controller_method",
                         "permission", "actor", "params", "headers", "body_schema", "response",
                         "dependencies"]
    assert api["name"] == "create dict type"
    assert api["module"] == "system"
    assert api["method"] == "POST"
    assert api["path"] == "/admin-api/system/dict-type/create"
    assert api["controller_file"] is None and api["permission"] is None
    assert api["controller_method"] == "createDictType"
    assert api["actor"] is None
    assert api["params"]["body"] == "DictTypeCreateReqVO"
    assert api["headers"] == {"Tenant-Id": "1"}
    assert api["body_schema"] == {
        "name": {"type": "string", "example": "状态", "max": 10, "max_source": "heuristic",
                 "required": True, "source": "recording"},
        "sort": {"type": "int", "example": 1, "required": True, "source": "recording"},
    }
    assert api["response"] == {"wrapper": "CommonResult", "data_type": "Long"}
    assert api["dependencies"] == []
    assert [c["id"] for c in doc["test_cases"]] == [str(i) for i in range(1, len(doc["test_cases"]) + 1)]


def test_build_json_name_and_prefix_without_action(b):
    target = make_call(path="/notes/106817884/bookmarks")
    doc = _doc(b, target, api_name="")
    api = doc["apis"][0]
    assert api["name"] == "get notes bookmarks"
    assert api["path"] == "/notes/{note_id}/bookmarks"
    assert doc["_meta"]["admin_api_prefix"] == ""
    assert "body_schema" not in api
    assert _doc(b, target, api_name="书签列表")["apis"][0]["name"] == "书签列表"


@pytest.mark.parametrize("body", [None, {}, [1, 2], "text", 3])
def test_build_json_without_body_schema(b, body):
    # a JSON array or scalar body gives no schema instead of failing the conversion
    api = _doc(b, make_call(method="POST", path="/admin-api/system/post/create", request_body=body))["apis"][0]
    assert "body_schema" not in api
    assert list(api)[list(api).index("headers") + 1] == "response"


def test_build_json_base_url_defaults_for_missing_fields(b):
    target = make_call()
    del target["scheme"], target["host"], target["session_id"]
    doc = _doc(b, target)
    assert doc["_meta"]["base_url"] == "http://localhost"
    assert doc["_meta"]["session_id"] is None
    assert _doc(b, make_call(scheme=None, host=None))["_meta"]["base_url"] == "http://localhost"


def test_build_json_controller_method_fallback(b):
    # "-" leaves the resource "_", which has no name body for a method name
    api = _doc(b, make_call(method="POST", path="/admin-api/-/create", request_body={"a": 1}))["apis"][0]
    assert api["controller_method"] == "createResource"
    assert api["module"] == "-"


def test_build_json_actor(b):
    target = make_call(id=1, actor="admin")
    same = make_call(id=2, actor="user")
    other_path = make_call(id=3, path="/admin-api/system/role/page", actor="user")
    assert _doc(b, target, [same])["apis"][0]["actor"] is None
    assert _doc(b, target, [other_path])["apis"][0]["actor"] == "admin"
    assert _doc(b, make_call(id=1, actor=""), [make_call(id=2, actor=None)])["apis"][0]["actor"] == ""


def test_build_json_missing_keys_and_kinds(b):
    target = make_call()
    del target["method"]
    with pytest.raises(KeyError) as missing:
        b._build_json(target, [], {1: target}, None)
    assert missing.value.args == ("method",)  # as target["method"] raises it
    with pytest.raises(TypeError, match="links"):
        b._build_json(make_call(), {}, {}, None)
    with pytest.raises(TypeError):
        b._build_json(make_call(), [], {}, None, None)  # strategy is keyword-only


def test_build_json_does_not_change_its_arguments(b):
    import copy
    target = make_call(id=5, method="POST", path="/admin-api/system/post/create",
                       query_params={"x": "1"}, request_body={"name": "a", "code": "b"})
    source = make_call(id=4, method="POST", path="/admin-api/system/post/create",
                       response_body={"code": 0, "data": 7})
    links = [make_link(5, 4, target_field="name")]
    call_map = {4: source, 5: target}
    before = copy.deepcopy((target, links, call_map))
    b._build_json(target, links, call_map, None)
    assert (target, links, call_map) == before


def test_a_jwt_in_the_path_is_a_parameter_and_reaches_no_name(tmp_path):
    # A password-reset link recorded with its token in the path: a generated
    # test must send the parameter, never the literal `***` of the masked path.
    from pathlib import Path

    from helpers.recordings import call, make_session
    from zorvat.analyzer import brennic

    jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1MSIsImV4cCI6MTcwMDAwMDAwMH0.QmFzZTY0U2lnbmF0dXJlSGVyZQ"
    db = str(tmp_path / "r.db")
    rec = make_session(db, [call("POST", f"/api/password/reset/{jwt}", request_body={"password": "N3w-pass"},
                                 response_body={"code": 0})])
    written = brennic.convert_and_save(db, rec.session_id, rec.call_ids[0], output_dir=str(tmp_path / "out"))
    doc = __import__("json").loads(Path(written).read_text("utf-8"))
    api = doc["apis"][0]
    assert (api["path"], api["params"]["path"]) == (
        "/api/password/reset/{password_id}", [{"name": "password_id", "type": "String", "required": True}])
    names = [api["name"], api["module"], api["controller_method"], Path(written).name,
             *(case["apiname"] for case in doc["test_cases"]), *(case["testpoint"] for case in doc["test_cases"])]
    pieces = {p.lower() for p in jwt.split(".")}
    assert not [n for n in names if any(p[:8] in n.lower() for p in pieces)]
    assert "***" not in api["path"]
