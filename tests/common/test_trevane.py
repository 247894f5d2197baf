import re

import pytest

from zorvat.common import trevane as tv

L, S = "Long", "String"
# A JWT in a path (a reset or invitation link): a recorded value, never a name.
JWT = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1MSJ9.QmFzZTY0U2lnbmF0dXJl"


@pytest.mark.parametrize("path,template,params", [
    ("/xx/7963", "/xx/{xx_id}", [("xx_id", L)]),
    ("/api/v1/200", "/api/v1/200", []),
    ("/api/v1/users/7", "/api/v1/users/{user_id}", [("user_id", L)]),
    ("/admin-api/system/user/get/123", "/admin-api/system/user/get/123", []),
    ("/admin-api/system/user/get/106817884", "/admin-api/system/user/get/{user_id}", [("user_id", L)]),
    ("/system/user/{id}", "/system/user/{user_id}", [("user_id", S)]),
    ("/orders/{orderId}/items/3f2a9c1e", "/orders/{order_id}/items/{item_id}", [("order_id", S), ("item_id", S)]),
    ("/users/106817884/999999", "/users/{user_id}/{user_id_2}", [("user_id", L), ("user_id_2", L)]),
    ("/users/7/orders/7", "/users/{user_id}/orders/{order_id}", [("user_id", L), ("order_id", L)]),
    ("/users/1/2", "/users/{user_id}/2", [("user_id", L)]),
    ("/x/1/2/3", "/x/{x_id}/2/{2_id}", [("x_id", L), ("2_id", L)]),
    ("/a/b/106817884/7", "/a/b/{b_id}/7", [("b_id", L)]),
    ("/api/v2/106817884", "/api/v2/{api_id}", [("api_id", L)]),
    ("/106817884", "/{path_param_id}", [("path_param_id", L)]),
    ("/{id}", "/{path_param_id}", [("path_param_id", S)]),
    ("/files/123e4567-e89b-42d3-a456-4266141740ab", "/files/{file_id}", [("file_id", S)]),
    ("/feed/deadbeef", "/feed/{feed_id}", [("feed_id", S)]),
    ("/feed/facade", "/feed/facade", []),
    ("/categories/42", "/categories/{category_id}", [("category_id", L)]),
    ("/series/42", "/series/{sery_id}", [("sery_id", L)]),
    ("/Dict-Types/42", "/Dict-Types/{dict_type_id}", [("dict_type_id", L)]),
    ("/login/42", "/login/42", []),
    ("/v2/42", "/v2/42", []),
    ("//users//106817884/", "/users/{user_id}", [("user_id", L)]),
    ("users/106817884", "users/{user_id}", [("user_id", L)]),
    ("", "", []),
    ("/", "/", []),
    ("//", "/", []),
    # further edges
    ("/files/123e4567-e89b-72d3-a456-4266141740ab", "/files/123e4567-e89b-72d3-a456-4266141740ab", []),
    ("/files/123e4567-e89b-42d3-c456-4266141740ab", "/files/123e4567-e89b-42d3-c456-4266141740ab", []),
    ("/files/123E4567-E89B-42D3-A456-4266141740AB", "/files/{file_id}", [("file_id", S)]),
    ("/a/\u0663\u0664", "/a/{a_id}", [("a_id", L)]),
    ("/a/get/7", "/a/get/7", []),
    ("/a/get/106817884", "/a/get/{a_id}", [("a_id", L)]),
    ("/x/12345\n", "/x/12345\n", []),
    # secrets in a path are parameters: a JWT, a value a recorder masked
    (f"/api/invitations/{JWT}/accept", "/api/invitations/{invitation_id}/accept", [("invitation_id", S)]),
    (f"/api/reset/{JWT}", "/api/reset/{api_id}", [("api_id", S)]),
    ("/api/invitations/***", "/api/invitations/{invitation_id}", [("invitation_id", S)]),
    ("/api/eyJub3Q.a.jwt", "/api/eyJub3Q.a.jwt", []),   # its first part is no JSON object
])
def test_templates_and_params(path, template, params):
    assert tv.normalize_path_template(path) == template
    assert tv.extract_path_params(path) == [{"name": n, "type": t, "required": True} for n, t in params]


def test_params_pair_with_segment_test():
    path = "/a/1/2/b/3/106817884/{x}/get/9/8"
    segs = [p for p in path.split("/") if p]
    flagged = [i for i, s in enumerate(segs) if tv.is_path_param(s, segs, i)]
    assert len(tv.extract_path_params(path)) == len(flagged)
    assert [segs[i] for i in flagged] == ["1", "3", "106817884", "{x}", "8"]


@pytest.mark.parametrize("segment,segments,index,expected", [
    ("{id}", None, None, True),
    ("123e4567-e89b-12d3-8456-4266141740ab", None, None, True),
    ("12345", None, None, True),
    ("abcdef12", None, None, True),
    ("1234", None, None, False),
    ("7", ["x", "7"], None, False),
    ("7", ["7"], 0, False),
    ("7", ["xx", "7"], 1, True),
    ("7", ["Get", "7"], 1, False),
    ("7", ["V3", "7"], 1, False),
    ("7", [" ", "7"], 1, False),
    ("2", ["x", "1", "2"], 2, False),
    ("abc", ["x", "abc"], 1, False),
])
def test_is_path_param(segment, segments, index, expected):
    assert tv.is_path_param(segment, segments, index) is expected


def test_is_path_param_long_run_is_a_loop():
    segs = ["items"] + ["7"] * 100_000
    assert tv.is_path_param("7", segs, 99_999) is True
    assert tv.is_path_param("7", segs, 100_000) is False
    assert tv.normalize_path_template("/" + "/".join(segs)).count("{") == 50_000


def test_is_path_param_index_beyond_segments():
    with pytest.raises(IndexError):
        tv.is_path_param("7", ["a"], 5)
    assert tv.is_path_param("abc", ["a"], 5) is False  # decided before the list is read
    assert tv.is_path_param("7", ["a", "7"], 1.9) is True  # index truncates
    # An index past any machine integer is still just out of range (or not after a parent).
    with pytest.raises(IndexError):
        tv.is_path_param("7", ["a", "7"], 10**30)
    assert tv.is_path_param("7", ["a", "7"], -10**30) is False
    with pytest.raises(IndexError):
        tv._infer_path_param_name(["a", "7"], 10**30, set())
    assert tv._infer_path_param_name(["a", "7"], -10**30, set()) == "path_param_id"


@pytest.mark.parametrize("token,singular", [
    ("categories", "category"), ("series", "sery"), ("addresses", "address"), ("cases", "cas"),
    ("users", "user"), ("news", "new"), ("bus", "bus"), ("address", "address"), ("ies", "ies"),
    ("Dict-Types", "dict_type"), ("ses", "ses"), ("bss", "bss"),
])
def test_singularize(token, singular):
    assert tv._singularize(token) == singular


def test_private_helpers():
    assert tv._split_path("//a/ /b//") == ["a", " ", "b"]
    assert tv._normalize_token(" Dict-Types ") == "dict_types"
    assert tv._infer_path_param_type("{id}") == "String"
    assert tv._infer_path_param_type("٣") == "Long"
    used = {"user_id"}
    assert tv._infer_path_param_name(["users", "7"], 1, used) == "user_id_2"
    assert used == {"user_id", "user_id_2"}
    assert tv._infer_path_param_name(["users", "7"], 1, used) == "user_id_3"
    assert tv._infer_path_param_name(["get", "v1", "7"], 2, set()) == "path_param_id"


@pytest.mark.parametrize("path,bare,prefix,module,resource,action", [
    ("/admin-api/system/post/create", "system/post/create", "/admin-api", "system", "post", "create"),
    ("/admin-api/system/dict-type/create", "system/dict-type/create", "/admin-api", "system", "dict_type", "create"),
    ("/admin-api/system/user/profile/update", "system/user/profile/update", "/admin-api", "system", "user_profile", "update"),
    ("/admin-api/system/post/get/{id}", "system/post/get/{id}", "/admin-api", "system", "post", "get"),
    ("/admin-api/system/user/106817884", "system/user/106817884", "/admin-api", "system", "user", ""),
    ("/admin-api/system/user/list/detail", "system/user/list/detail", "/admin-api", "system", "user", "detail"),
    ("/admin-api/system/create", "system/create", "/admin-api", "system", "system", "create"),
    ("/admin-api/system/123", "system/123", "/admin-api", "system", "123", ""),
    ("/admin-api/system", "system", "/admin-api", "system", "system", ""),
    ("/app-api/member/user/get", "member/user/get", "/app-api", "member", "user", "get"),
    ("/notes/106817884/bookmarks", "notes/106817884/bookmarks", "", "notes", "notes_bookmarks", ""),
    ("/api/v1/users.json", "v1/users.json", "/api", "v1", "users.json", ""),
    ("/api/login", "login", "/api", "login", "login", "login"),
    ("/api", "api", "", "api", "api", ""),
    ("/admin-api", "admin-api", "", "admin-api", "admin_api", ""),
    ("/api/", "", "/api", "default", "default", ""),
    ("/", "", "", "default", "default", ""),
    ("", "", "", "default", "default", ""),
    ("/API/x", "API/x", "", "api", "api_x", ""),
    ("/api/admin-api/x", "admin-api/x", "/api", "admin-api", "x", ""),
    ("/admin-api/System Config/x", "System Config/x", "/admin-api", "system_config", "x", ""),
    ("/admin-api/__x__/y", "__x__/y", "/admin-api", "x", "y", ""),
    ("/admin-api/Dict-Type/list", "Dict-Type/list", "/admin-api", "dict-type", "dict_type", "list"),
    ("/admin-api/system/Export", "system/Export", "/admin-api", "system", "system", "export"),
    ("/x/Get/List", "x/Get/List", "", "x", "x", "list"),
    ("/admin-api//api/x", "x", "/admin-api", "x", "x", ""),
    ("/admin-api/export/report", "export/report", "/admin-api", "export", "report", "export"),
    ("/admin-api/-/create", "-/create", "/admin-api", "-", "_", "create"),
    ("/admin-api/用户/列表", "用户/列表", "/admin-api", "default", "default", ""),
    ("/admin-api/system/export-excel", "system/export-excel", "/admin-api", "system", "export_excel", ""),
    (f"/api/reset/{JWT}", f"reset/{JWT}", "/api", "reset", "reset", "reset"),
    (f"/api/{JWT}/profile", f"{JWT}/profile", "/api", "default", "profile", ""),
    (f"/{JWT}", JWT, "", "default", "default", ""),
    ("/api/***/profile", "***/profile", "/api", "default", "profile", ""),
])
def test_names(path, bare, prefix, module, resource, action):
    assert tv.strip_api_prefix(path) == bare
    assert tv.detect_api_prefix(path) == prefix
    assert tv.extract_module(path) == module
    assert tv.extract_resource_name(path) == resource
    assert tv.guess_action_from_path(path) == action


@pytest.mark.parametrize("method,resource,action,result", [
    ("DELETE", "post", "delete", "deletePost"),
    ("POST", "dict_data", "create", "createDictData"),
    ("GET", "user_profile", "", "getUserProfile"),
    ("post", "dict_data", "", "createDictData"),
    ("patch", "x", "", "updateX"),
    ("OPTIONS", "user", "", "optionsUser"),
    ("PUT", "DICT_data", "", "updateDICTData"),
    ("GET", "user__role", "", "getUserRole"),
    ("GET", "_x", "", "getX"),
    ("GET", "users.v2", "", "getUsers.v2"),
    ("GET", "straße_ßx", "", "getStraßeSSx"),
])
def test_synthesize_controller_method(method, resource, action, result):
    assert tv.synthesize_controller_method(method, resource, action) == result


def test_synthesize_controller_method_default_action_and_empty_body():
    assert tv.synthesize_controller_method("post", "dict_data") == "createDictData"
    for name in ("", "_", "__"):
        with pytest.raises(IndexError):
            tv.synthesize_controller_method("GET", name)


@pytest.mark.parametrize("segment,fallback,result", [
    ("system", "api", "system"), ("user:list?x=1", "api", "user_list_x_1"), ("a b*c", "api", "a_b_c"),
    ("_a__b_", "api", "a_b"), (".hidden.", "api", "hidden"), ("a..b", "api", "a..b"), ("Post", "api", "Post"),
    ("...", "api", "api"), ("__", "api", "api"), ("用户列表", "api", "api"), ("", "x", "x"),
    ("a-é-b", "api", "a-_-b"),
])
def test_safe_filename_segment(segment, fallback, result):
    assert tv.safe_filename_segment(segment, fallback) == result


def test_safe_filename_segment_default_fallback():
    assert tv.safe_filename_segment("??") == "api"


def test_module_constants():
    assert isinstance(tv._ACTION_WORDS, frozenset) and len(tv._ACTION_WORDS) == 50
    assert {"create", "clear", "unfreeze", "simple"} <= tv._ACTION_WORDS
    assert [p.pattern for p in tv._PREFIX_PATTERNS] == ["^/admin-api/", "^/app-api/", "^/api/"]
    assert tv._UNSAFE_FILENAME_CHARS.pattern == "[^A-Za-z0-9._-]+" and tv._UNSAFE_FILENAME_CHARS.flags == re.U
    assert tv._UUID_SEGMENT_RE.flags & re.I and tv._VERSION_SEGMENT_RE.flags & re.I
    assert tv._LONG_HEX_SEGMENT_RE.flags & re.I and not tv._NUMERIC_SEGMENT_RE.flags & re.I
    assert tv._LONG_DIGIT_SEGMENT_RE.pattern == r"^\d{5,}$"
    assert tv._PLACEHOLDER_SEGMENT_RE.fullmatch("{a}")


@pytest.mark.parametrize("call", [
    lambda: tv.normalize_path_template(None),
    lambda: tv.extract_path_params(b"/x"),
    lambda: tv.is_path_param(1),
    lambda: tv.is_path_param("1", ("a",), 0),
    lambda: tv.is_path_param("1", ["a"], "0"),
    lambda: tv._infer_path_param_name(["a"], 0, ["x"]),
    lambda: tv._infer_path_param_name(["a"], 0, frozenset()),
    lambda: tv.synthesize_controller_method("GET", None),
    lambda: tv.safe_filename_segment("a", None),
    lambda: tv.extract_module(path=3),
])
def test_wrong_kinds_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_type_error_names_the_argument():
    with pytest.raises(TypeError, match="resource_name"):
        tv.synthesize_controller_method("GET", 5)
    with pytest.raises(TypeError, match="segments"):
        tv.is_path_param("7", "ab", 1)
