"""The case designer: every rule family, its texts, metadata and test data."""
import copy

import pytest

from helpers.sessions import make_call

KEYS = ["id", "module", "apiname", "precondition", "testpoint", "expectation", "test_type",
        "case_category", "design_method", "priority", "test_data"]
ALL_OFF = {"auth": {"invalid_token": False, "cross_role": False},
           "lifecycle": {"pagination_boundary": False, "repeat_create": False, "post_delete_access": False},
           "validation": {"boundary_numeric": False, "injection_string": False}}


def schema(**fields):
    return {name: {"type": t, "required": req} for name, (t, req) in fields.items()}


def design(b, target, body_schema=None, dependencies=(), **kw):
    params = kw.pop("api_params", None) or b._build_params(target)
    return b._generate_analysis_test_cases(target, body_schema, "接口", "system", list(dependencies),
                                           api_params=params, **kw)


def meta(case):
    return (case["test_type"], case["case_category"], case["design_method"], case["priority"])


def test_plain_get_gives_three_cases(b):
    target = make_call(status_code=404)
    cases = design(b, target)
    assert [c["id"] for c in cases] == ["1", "2", "3"]
    assert all(list(c) == KEYS for c in cases)  # no assertion hints for a 404 recording
    happy, unauth, token = cases
    assert happy["testpoint"] == "使用录制到的合法请求数据调用接口。"
    assert happy["expectation"] == "HTTP 200 且响应业务码等于配置的成功值；响应体结构匹配录制基线。"
    assert meta(happy) == ("positive", "happy", "scenario", "P1")
    assert happy["precondition"] == "无额外前置"
    assert happy["module"] == "system" and happy["apiname"] == "接口"
    assert happy["test_data"] == {"params": {}, "body": None}
    assert unauth["testpoint"] == "不携带已认证会话调用接口。"
    assert unauth["expectation"] == "返回 HTTP 401/403 或非成功业务码，指示未认证；响应不得泄露资源数据。"
    assert unauth["precondition"] == "无已认证会话"
    assert meta(unauth) == ("negative", "security", "error_guessing", "P0")
    assert token["testpoint"] == "使用无效或过期的 token 调用接口。"
    assert token["expectation"] == "返回 HTTP 401/403 或非成功业务码；响应不得返回受保护的资源数据。"
    assert token["precondition"] == '持有无效或过期的 token；将 Authorization 头部替换为 "Bearer __INVALID_TOKEN__"'
    assert len(token["precondition"]) == 63
    assert meta(token) == ("negative", "security", "error_guessing", "P0")
    assert [c["id"] for c in design(b, target, strategy=ALL_OFF)] == ["1", "2"]


def test_assertion_hints_on_the_happy_case_only(b):
    target = make_call(response_body={"code": 0, "data": {"id": 1, "name": "x", "remark": None}})
    cases = design(b, target)
    assert cases[0]["assertion_hints"] == {"data_path": "data", "stable_keys": ["id", "name"],
                                           "field_types": {"id": "integer", "name": "string"},
                                           "data_truthy": True}
    assert list(cases[0]) == KEYS + ["assertion_hints"]
    assert all("assertion_hints" not in c for c in cases[1:])
    assert b._build_assertion_hints(target=target) == cases[0]["assertion_hints"]  # the helper's own argument name
    with pytest.raises(TypeError, match="target"):
        b._build_assertion_hints([])


def test_required_field_families(b):
    body = {"a": 1, "b": "x", "c": True, "d": None}
    target = make_call(method="POST", path="/admin-api/system/thing/create", request_body=body)
    cases = design(b, target, schema(a=("int", True), b=("string", True), c=("boolean", True),
                                     d=("object", False)), strategy=ALL_OFF)
    missing, combo = cases[1], cases[2]
    assert missing["testpoint"] == "提交请求时缺失必填字段 `a`。"
    assert missing["expectation"] == "响应返回字段 `a` 的校验错误；业务码不等于成功值。"
    assert meta(missing) == ("negative", "negative", "decision_table", "P1")
    assert missing["test_data"] == {"params": {}, "body": {"b": "x", "c": True, "d": None}}
    assert combo["testpoint"] == "决策表组合：保留 `a`，删除必填字段 `b`。"
    assert combo["expectation"] == "响应返回字段 `b` 的校验错误；业务码不等于成功值。"
    assert combo["test_data"]["body"] == {"a": 1, "c": True, "d": None}
    assert meta(combo) == ("negative", "negative", "decision_table", "P1")
    assert len(cases) == 4
    assert body == {"a": 1, "b": "x", "c": True, "d": None}


@pytest.mark.parametrize("fields, body, expected", [
    ({"a": ("int", True)}, {"a": 1}, ["提交请求时缺失必填字段 `a`。"]),
    ({"a": ("int", False)}, {"a": 1}, []),
    # a body that is not a map: family 2 still runs, family 3 does not
    ({"a": ("int", True), "b": ("int", True)}, [1], ["提交请求时缺失必填字段 `a`。"]),
    ({"a": ("int", True), "b": ("int", True)}, None, ["提交请求时缺失必填字段 `a`。",
                                                       "决策表组合：保留 `a`，删除必填字段 `b`。"]),
])
def test_required_field_variants(b, fields, body, expected):
    target = make_call(method="POST", path="/admin-api/system/thing/create", request_body=body)
    cases = design(b, target, schema(**fields), strategy=ALL_OFF)
    assert [c["testpoint"] for c in cases[1:-1]] == expected


def test_invalid_path_parameter_wins_over_query(b):
    target = make_call(path="/admin-api/system/user/get/106817884", query_params={"pageNo": "1"})
    cases = design(b, target, strategy=ALL_OFF)
    case = cases[1]
    assert case["testpoint"] == "使用非法路径参数 `user_id` = 'abc' 调用接口。"
    assert case["expectation"] == "返回 HTTP 400/404 或非成功业务码，指示 `user_id` 无效；响应不得命中成功契约。"
    assert meta(case) == ("negative", "negative", "boundary_value", "P1")
    assert case["test_data"] == {"params": {"pageNo": "1", "user_id": "abc"}, "body": None}
    assert len(cases) == 3


def test_invalid_query_parameter(b):
    target = make_call(query_params={"pageNo": "1", "name": "张三"})
    case = design(b, target, strategy=ALL_OFF)[1]
    assert case["testpoint"] == "使用非法查询参数 `pageNo` = 'abc' 调用接口。"
    assert case["expectation"] == "响应返回字段 `pageNo` 的校验错误；业务码不等于成功值。"
    assert meta(case) == ("negative", "negative", "equivalence_partitioning", "P1")
    assert case["test_data"] == {"params": {"pageNo": "abc", "name": "张三"}, "body": None}


def test_numeric_boundary_and_injection(b):
    body = {"name": "研发部", "sort": 1}
    target = make_call(method="POST", path="/admin-api/system/dept/update", request_body=body)
    strategy = copy.deepcopy(ALL_OFF)
    strategy["validation"] = {"boundary_numeric": True, "injection_string": True}
    cases = design(b, target, schema(name=("string", False), sort=("int", False)), strategy=strategy)
    boundary, injection = cases[1], cases[2]
    assert boundary["testpoint"] == "数值字段 `sort` 取边界值 0。"
    assert boundary["expectation"] == "响应要么接受该边界值并返回成功业务码，要么返回确定性的校验错误码；请断言该边界上观测到的具体响应码。"
    assert meta(boundary) == ("positive", "boundary", "boundary_value", "P2")
    assert boundary["test_data"] == {"params": {}, "body": {"name": "研发部", "sort": 0}}
    # the payload holds single quotes only, so its literal form uses double quotes
    assert injection["testpoint"] == "向字符串字段 `name` 注入攻击载荷 \"' OR '1'='1\"。"
    assert injection["expectation"] == "服务端拒绝或清洗该载荷；响应不得原样回显、不得执行内嵌脚本，业务码不得等于成功值。"
    assert meta(injection) == ("negative", "security", "error_guessing", "P0")
    assert injection["test_data"] == {"params": {}, "body": {"name": "' OR '1'='1", "sort": 1}}
    assert body == {"name": "研发部", "sort": 1}


def test_pagination_cases_follow_the_invalid_token_case(b):
    target = make_call(query_params={"pageNo": "1", "pageSize": "10"})
    cases = design(b, target)
    points = [c["testpoint"] for c in cases]
    start = points.index("使用无效或过期的 token 调用接口。") + 1
    page = cases[start:start + 6]
    assert [c["testpoint"] for c in page] == [
        "分页字段 `pageNo` 取边界值 0（页码取 0（小于最小合法值））。",
        "分页字段 `pageNo` 取边界值 -1（页码取负数）。",
        "分页字段 `pageNo` 取边界值 999999（页码远超末页）。",
        "分页字段 `pageSize` 取边界值 0（页长取 0）。",
        "分页字段 `pageSize` 取边界值 -1（页长取负数）。",
        "分页字段 `pageSize` 取边界值 10000（页长过大（疑似拒绝服务边界））。",
    ]
    assert [c["test_type"] for c in page] == ["positive"] + ["negative"] * 5
    assert page[0]["test_data"] == {"params": {"pageNo": 0, "pageSize": "10"}, "body": None}
    assert all(meta(c)[1:] == ("boundary", "boundary_value", "P2") for c in page)
    assert page[0]["precondition"] == "无额外前置"


def test_dependency_priority_and_precondition(b):
    prior = {"name": "create post", "method": "POST", "path": "/admin-api/system/post/create",
             "source": "prior_call"}
    cases = design(b, make_call(), dependencies=[prior])
    assert cases[0]["priority"] == "P0"
    assert {c["precondition"] for c in cases} >= {"已准备依赖 fixture"}
    assert cases[0]["precondition"] == "已准备依赖 fixture"
    assert not any(c["testpoint"].startswith("未执行上游依赖") for c in cases)


def test_missing_upstream_with_binding(b):
    dep = {"method": "POST", "path": "/admin-api/system/post/create", "source": "param_link",
           "target_location": "path_segment", "target_field": "path[4]", "binding_supported": True,
           "binding_strategy": "scalar", "binding_field": "post_id"}
    target = make_call(path="/admin-api/system/post/get/100001", query_params={"x": "1"})
    case = design(b, target, dependencies=[dep], strategy=ALL_OFF)[-1]
    assert case["testpoint"] == "未执行上游依赖 `POST /admin-api/system/post/create` 就调用接口（无前置状态）。"
    assert case["expectation"] == "返回 HTTP 404 或指示资源不存在的业务错误码；响应不得命中成功契约。"
    assert case["precondition"] == "未创建上游依赖"
    assert meta(case) == ("negative", "negative", "state_transition", "P1")
    assert case["test_data"] == {"params": {"x": "1", "post_id": 999999999}, "body": None}


@pytest.mark.parametrize("query, expected", [
    ({"page": "1", "id": "5"}, {"page": 999999999, "id": "5"}),
    (None, {}),
])
def test_missing_upstream_fallback(b, query, expected):
    dep = {"method": "GET", "path": "/x", "source": "param_link", "binding_supported": False,
           "binding_error": "unsupported target location: header"}
    case = design(b, make_call(query_params=query), dependencies=[dep], strategy=ALL_OFF)[-1]
    assert case["test_data"] == {"params": expected, "body": None}


def test_missing_upstream_uses_the_first_candidate(b):
    deps = [{"source": "prior_call", "method": "GET", "path": "/a"},
            {"binding_supported": True, "method": "PUT", "path": "/b", "binding_strategy": "scalar",
             "binding_field": "id", "target_location": "body_field"},
            {"source": "param_link", "method": "POST", "path": "/c"}]
    case = design(b, make_call(method="POST", request_body=None), dependencies=deps, strategy=ALL_OFF)[-1]
    assert case["testpoint"] == "未执行上游依赖 `PUT /b` 就调用接口（无前置状态）。"
    assert case["test_data"] == {"params": {}, "body": {"id": 999999999}}


def test_lifecycle_and_cross_role_order(b):
    target = make_call(id=1, method="POST", path="/admin-api/system/post/update", request_body={"id": 3})
    delete = make_call(id=2, method="DELETE", path="/admin-api/system/post/delete", query_params={"id": "3"})
    cases = design(b, target, api_actor="admin", auth_accounts=["admin", "user"], sibling_calls=[delete])
    points = [c["testpoint"] for c in cases]
    tail = points[points.index("使用无效或过期的 token 调用接口。") + 1:]
    assert tail == [
        "以 `user` 角色调用本接口（合法目标角色为 `admin`）。",
        "用相同请求体连续提交两次（验证幂等性 / 重复创建保护）。",
        "先调用 `DELETE /admin-api/system/post/delete` 删除资源，再调用本接口。",
    ]
    assert cases[-3]["precondition"] == "已登录角色 `user`；该角色不应具备调用本接口的权限。"
    assert cases[-2]["test_data"] == {"params": {}, "body": {"id": 3}, "repeat_count": 2}


def test_switches(b):
    target = make_call(id=1, method="POST", path="/admin-api/system/post/update",
                       query_params={"pageNo": "1"}, request_body={"id": 3, "name": "a"})
    delete = make_call(id=2, method="DELETE", path="/admin-api/system/post/delete")
    kw = dict(body_schema=schema(id=("int", False), name=("string", False)), api_actor="admin",
              auth_accounts=["admin", "user"], sibling_calls=[delete])
    everything = design(b, target, **kw)
    assert len(everything) == 1 + 1 + 1 + 1 + 1 + 1 + 3 + 1 + 1 + 1
    # a missing group or switch is on; a none strategy is the default
    assert len(design(b, target, strategy={}, **kw)) == len(everything)
    assert len(design(b, target, strategy={"auth": None}, **kw)) == len(everything)
    assert len(design(b, target, strategy=ALL_OFF, **kw)) == 3


def test_ids_restart_and_inputs_unchanged(b):
    target = make_call(query_params={"pageNo": "1"}, request_body={"a": [1]})
    deps = [{"source": "param_link", "method": "GET", "path": "/x"}]
    before = copy.deepcopy((target, deps))
    first = design(b, target, dependencies=deps)
    second = design(b, target, dependencies=deps)
    assert first == second and first[0]["id"] == "1"
    assert (target, deps) == before


def test_designer_argument_checks(b):
    t = make_call()
    with pytest.raises(TypeError):
        b._generate_analysis_test_cases(t, None, "n", "m", [], None)   # six positional
    with pytest.raises(TypeError):
        b._generate_analysis_test_cases(t, None, "n", "m")
    with pytest.raises(TypeError, match="dependencies"):
        b._generate_analysis_test_cases(t, None, "n", "m", None)
    with pytest.raises(TypeError, match="body_schema"):
        b._generate_analysis_test_cases(t, [], "n", "m", [])
    with pytest.raises(TypeError, match="strategy"):
        b._generate_analysis_test_cases(t, None, "n", "m", [], strategy=[])
    with pytest.raises(KeyError, match="path"):
        b._generate_analysis_test_cases({"method": "GET"}, None, "n", "m", [])
