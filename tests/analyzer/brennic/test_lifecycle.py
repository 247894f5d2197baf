"""Repeated create, access after delete and cross-role cases."""
import copy

import pytest

from helpers.sessions import make_call

EXAMPLE = {"params": {"id": "3"}, "body": {"name": "a"}}


@pytest.mark.parametrize("path, expected", [
    ("/admin-api/system/auth/login", True), ("/api/SignIn", True), ("/oauth2/token", True),
    ("/admin-api/system/login-log/page", True), ("/admin-api/system/captchaImage", True),
    ("/api/sessions", True), ("/api/usersessions", False), ("/api/sessions-x", True),
    ("/admin-api/system/user/create", False), ("/api/sms-code/send", True), ("/api/logout", True),
])
def test_looks_like_login_path(b, path, expected):
    assert b._looks_like_login_path(path) is expected


def test_login_hints_constant(b):
    assert b._F2_LOGIN_PATH_HINTS == ("login", "signin", "sign-in", "oauth", "authenticate", "/sessions",
                                      "register", "captcha", "sms-code", "logout")


def test_repeat_create_case(b):
    target = make_call(method="post", path="/admin-api/system/post/create")
    spec = b._build_repeat_create_case(target, EXAMPLE)
    assert spec == {
        "testpoint": "用相同请求体连续提交两次（验证幂等性 / 重复创建保护）。",
        "expectation": "首次返回成功；第二次要么返回相同 ID（幂等），要么返回 HTTP 409 / 业务「已存在」错误码（拒绝重复）。任一行为都可接受，但**不得**两次都创建出副作用资源；请按业务实际收紧 expected。",
        "test_type": "negative", "case_category": "negative", "design_method": "state_transition",
        "priority": "P1",
        "test_data": {"params": {"id": "3"}, "body": {"name": "a"}, "repeat_count": 2},
        "case_precondition": "首次调用预期成功创建资源；本用例验证再次调用的行为。",
    }
    assert list(spec) == ["testpoint", "expectation", "test_type", "case_category", "design_method",
                          "priority", "test_data", "case_precondition"]
    spec["test_data"]["body"]["name"] = "changed"
    assert EXAMPLE["body"] == {"name": "a"}


@pytest.mark.parametrize("method, path, body", [
    ("PUT", "/admin-api/system/post/update", {"a": 1}),
    ("POST", "/admin-api/system/post/create", {}),
    ("POST", "/admin-api/system/post/create", [1]),
    ("POST", "/admin-api/system/post/create", None),
    ("POST", "/admin-api/system/auth/login", {"a": 1}),
    ("POST", "/api/member/register", {"a": 1}),
])
def test_no_repeat_create_case(b, method, path, body):
    assert b._build_repeat_create_case(make_call(method=method, path=path), {"params": {}, "body": body}) is None


def test_post_delete_access_case(b):
    target = make_call(id=1, method="GET", path="/admin-api/system/post/get", query_params={"id": "3"})
    siblings = [
        make_call(id=2, method="DELETE", path="/admin-api/other/post/delete"),       # another module
        make_call(id=3, method="DELETE", path="/admin-api/system/post/item/delete"),  # nested resource
        make_call(id=4, method="GET", path="/admin-api/system/post/delete"),
        make_call(id=5, method="delete", path="/admin-api/system/post/delete",
                  query_params={"id": "3"}, request_body={"ids": [3]}),
        make_call(id=6, method="DELETE", path="/admin-api/system/post/delete"),
    ]
    before = copy.deepcopy(siblings)
    assert b._find_sibling_delete(target, siblings) is siblings[3]
    spec = b._build_post_delete_access_case(target, EXAMPLE, siblings)
    assert spec["testpoint"] == "先调用 `DELETE /admin-api/system/post/delete` 删除资源，再调用本接口。"
    assert spec["expectation"] == "返回 HTTP 404 / 410 或指示「资源不存在」的业务错误码；响应不得返回已删除资源的数据。"
    assert spec["case_precondition"] == "目标资源已被前置 DELETE 步骤删除。"
    assert (spec["test_type"], spec["case_category"], spec["design_method"], spec["priority"]) == \
        ("negative", "negative", "state_transition", "P1")
    assert spec["test_data"] == {
        "params": {"id": "3"}, "body": {"name": "a"},
        "setup_steps": [{"method": "DELETE", "path": "/admin-api/system/post/delete",
                         "params": {"id": "3"}, "body": {"ids": [3]}}]}
    assert siblings == before


def test_no_post_delete_access_case(b):
    delete = make_call(id=2, method="DELETE", path="/admin-api/system/post/delete")
    get = make_call(id=1, method="GET", path="/admin-api/system/post/get")
    assert b._build_post_delete_access_case(get, EXAMPLE, []) is None
    assert b._build_post_delete_access_case(delete, EXAMPLE, [delete]) is None
    login = make_call(id=1, method="POST", path="/admin-api/system/auth/login")
    assert b._build_post_delete_access_case(login, EXAMPLE, [make_call(method="DELETE", path="/admin-api/system/auth/logout")]) is None
    step = b._build_post_delete_access_case(get, {"params": None, "body": None},
                                            [make_call(id=3, method="DELETE", path="/admin-api/system/post/delete")])
    assert step["test_data"]["setup_steps"][0]["params"] == {} and step["test_data"]["params"] == {}


@pytest.mark.parametrize("actor, roles, expected", [
    ("admin", ["admin", "user"], ["user"]),
    ("admin", ["admin"], []),
    (None, ["a", "b", "c"], []),
    ("", ["a", "b"], []),
    ("x", ["a", "b"], ["a", "b"]),
    ("admin", None, []),
])
def test_cross_role_cases(b, actor, roles, expected):
    specs = b._build_cross_role_cases(EXAMPLE, actor, roles)
    assert [s["test_data"]["actor_override"] for s in specs] == expected
    for s, role in zip(specs, expected):
        assert s["testpoint"] == f"以 `{role}` 角色调用本接口（合法目标角色为 `{actor}`）。"
        assert s["expectation"] == f"返回 HTTP 401/403 或非成功业务码；响应不得返回受保护的资源数据，亦不得越权代替 `{actor}` 完成本接口的副作用。"
        assert s["case_precondition"] == f"已登录角色 `{role}`；该角色不应具备调用本接口的权限。"
        assert (s["test_type"], s["case_category"], s["design_method"], s["priority"]) == \
            ("negative", "security", "decision_table", "P1")
        assert list(s["test_data"]) == ["params", "body", "actor_override"]


def test_lifecycle_kinds(b):
    with pytest.raises(TypeError, match="sibling_calls"):
        b._build_post_delete_access_case(make_call(), EXAMPLE, None)
    with pytest.raises(TypeError, match="auth_accounts"):
        b._build_cross_role_cases(EXAMPLE, "a", ("a", "b"))
    with pytest.raises(TypeError, match="path"):
        b._looks_like_login_path(None)
