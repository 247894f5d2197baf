"""The env.yaml block renderers: every line, column and value form."""

import json

import pytest
import yaml

from zorvat.analyzer import tessurm as t

HEADER_COMMENTS = [
    "# 所有业务请求都会带的公共请求头（由 /zorvat-detect-login 从 baseline 自动统计填充）",
    "# 统计范围：主业务 host 上、登录链之后的业务调用；同一头名取众数值，覆盖率 ≥ 40%",
    "# 单接口特定头存在 .zorvat/<api>.json 的 headers 字段里，由 gen-script 按调用注入",
]


def login_step(**overrides):
    step = {"name": "login", "method": "POST", "base_url": None, "path": "/admin-api/system/auth/login",
            "body": {"username": "admin", "password": "admin123"}, "body_type": "json", "extract": None,
            "inject_as": None, "call_id": 3, "_explain": ["x"]}
    step.update(overrides)
    return step


CSRF_STEP = {"name": "csrf", "method": "GET", "base_url": "https://sso.example.com", "path": "/api/csrf",
             "body": None, "body_type": "json", "extract": {"from": "body", "name": "data.csrfToken"},
             "inject_as": {"header": "X-CSRF-Token", "template": "Bearer {token}"}, "call_id": 4, "_explain": []}


def test_step_lines_full():
    step = login_step(body_type="form", base_url="https://sso.example.com",
                      body={"username": "admin", "password": 'p"w\\d', "captcha": "1234", "deviceId": "d",
                            "remember": True, "tenant": 1, "extra": None, "opts": {"a": [1, "中"]},
                            "code": "1"})
    assert t._format_step_yaml(step) == [
        "    - name: login",
        "      method: POST",
        '      base_url: "https://sso.example.com"',
        '      path: "/admin-api/system/auth/login"',
        '      body_type: "form"',
        "      body:",
        '        username: "admin"',
        '        password: "p\\"w\\\\d"',
        '        captcha: "__TODO_DYNAMIC__"',
        "        remember: true",
        "        tenant: 1",
        "        extra: null",
        '        opts: {"a": [1, "中"]}',
        '        code: "1"',
    ]
    assert t._format_step_yaml(CSRF_STEP, indent="") == [
        "- name: csrf",
        "  method: GET",
        '  base_url: "https://sso.example.com"',
        '  path: "/api/csrf"',
        "  extract:",
        "    from: body",
        '    name: "data.csrfToken"',
        "  inject_as:",
        '    header: "X-CSRF-Token"',
        '    template: "Bearer {token}"',
    ]


@pytest.mark.parametrize("overrides, absent", [
    ({"body_type": "json"}, "body_type"),
    ({"body_type": ""}, "body_type"),
    ({"base_url": ""}, "base_url"),
    ({"body": {}}, "body:"),
    ({"body": ["username"]}, "body:"),
])
def test_step_optional_lines(overrides, absent):
    lines = t._format_step_yaml(login_step(**overrides))
    assert not any(absent in line for line in lines)


def test_step_body_with_only_device_keys_keeps_body_line():
    lines = t._format_step_yaml(login_step(body={"deviceId": "x", "fingerprint": "y"}))
    assert lines[-1] == "      body:"


@pytest.mark.parametrize("step, key", [
    ({"method": "POST", "path": "/"}, "name"),
    ({"name": "login", "path": "/"}, "method"),
    ({"name": "login", "method": "POST"}, "path"),
    ({"name": "csrf", "method": "GET", "path": "/", "extract": {"from": "body"}}, "name"),
    ({"name": "csrf", "method": "GET", "path": "/", "inject_as": {"template": "x"}}, "header"),
])
def test_step_missing_keys(step, key):
    with pytest.raises(KeyError) as exc:
        t._format_step_yaml(step)
    assert exc.value.args == (key,)


def test_recorded_text_cannot_change_yaml_structure():
    nasty = {"a: b": "x", "#c": "y", "- d": "z", "true": 1, "123": 2, "": 3, "on": 4, "k\nl": 5,
             "ok-key": "line1\nline2 \u2028 \x7f \x85 \t end", "q'": "'"}
    step = login_step(method="PO ST: #x", path='/a"b\\c\u2029', body=nasty)
    text = "\n".join(["steps:"] + t._format_step_yaml(step))
    loaded = yaml.safe_load(text)["steps"][0]
    assert loaded["method"] == "PO ST: #x" and loaded["path"] == '/a"b\\c\u2029'
    assert loaded["body"] == nasty
    headers = {"X-A": "v", "yes": "1", "#c": "v: #x", "N": 5, "X-Nel": "a\x85 \u2028b"}
    block = t.render_common_headers_block(headers)
    assert yaml.safe_load(block)["common_headers"] == headers
    # A name that is no HTTP token is no header any client sends: left out, named in a comment (X50).
    block = t.render_common_headers_block({**headers, "X: B\n- evil": "v"})
    assert yaml.safe_load(block)["common_headers"] == headers
    assert '  # "X: B\\n- evil": not written: its name holds the control character U+000A' in block
    block = t.render_common_headers_block({**headers, "X: B": "v"})
    assert '  # "X: B": not written: its name is no HTTP token' in block


def test_ordinary_keys_stay_bare():
    lines = t._format_step_yaml(login_step(body={"loginForm[password]": "x", "user.name": "y", "a:b": 1}))
    assert lines[-3:] == ['        loginForm[password]: "x"', '        user.name: "y"', "        a:b: 1"]


def test_accounts_lines():
    accounts = [{"role": "admin", "username": "root", "password": "pw"}, {"username": 5, "password": None}]
    assert t._render_accounts_block(accounts) == [
        "  accounts:",
        '    - role: "admin"',
        '      username: "root"',
        '      password: "pw"',
        '    - role: ""',
        "      username: 5",
        '      password: ""',
        '  default_role: "admin"',
    ]
    assert t._render_accounts_block([{"username": "u"}], indent="") == [
        "accounts:", '  - role: ""', '    username: "u"', '    password: ""', 'default_role: ""']
    assert t._render_accounts_block(None) == [] and t._render_accounts_block([]) == []
    with pytest.raises(TypeError, match="accounts"):
        t._render_accounts_block({"role": "x"})


def test_auth_block_placeholder_and_steps():
    placeholder = "\n".join([
        "auth:",
        "  type: multi_step",
        "  token_ttl_seconds: 1800",
        "  # TODO: 录制里未识别到合格登录调用，请参考 detect-login 输出的 diagnostics 修正",
        "  steps:",
        "    - name: login",
        "      method: POST",
        '      path: "__TODO_LOGIN_PATH__"',
        "      body: {}",
    ])
    assert t.render_auth_block({}) == placeholder
    assert t.render_auth_block({"mode": "unknown", "steps": [login_step()]}) == placeholder
    accounts = [{"role": "admin", "username": "a", "password": "b"}]
    with_accounts = t.render_auth_block({"mode": "unknown", "accounts": accounts})
    assert with_accounts == placeholder + "\n" + "\n".join(t._render_accounts_block(accounts))

    chain = {"mode": "multi_step", "steps": [login_step(), CSRF_STEP]}
    assert t.render_auth_block(chain) == "\n".join(
        ["auth:", "  type: multi_step", "  token_ttl_seconds: 1800", "  steps:"]
        + t._format_step_yaml(login_step()) + t._format_step_yaml(CSRF_STEP))
    assert t.render_auth_block({"mode": "multi_step"}) == "auth:\n  type: multi_step\n  token_ttl_seconds: 1800\n  steps:"
    assert t.render_auth_block({"mode": "single", "accounts": accounts}).endswith(
        '  steps:\n  accounts:\n    - role: "admin"\n      username: "a"\n      password: "b"\n  default_role: "admin"')


def test_common_headers_block():
    empty = "\n".join(HEADER_COMMENTS + ["common_headers: {}"])
    assert t.render_common_headers_block(None) == empty
    assert t.render_common_headers_block({}) == empty
    assert t.render_common_headers_block({"X-Tenant-Id": "1", "X-Lang": "中文", "X-N": 2}) == "\n".join(
        HEADER_COMMENTS + ["common_headers:", '  X-Tenant-Id: "1"', '  X-Lang: "中文"', "  X-N: 2"])
    with pytest.raises(TypeError, match="common_headers"):
        t.render_common_headers_block([])


@pytest.mark.parametrize("success, lines", [
    ({"type": "business_code", "code_path": "code", "success_value": 0},
     ["    type: business_code", '    code_path: "code"', "    success_value: 0"]),
    ({"type": "business_code", "success_value": "0"},
     ["    type: business_code", '    code_path: "code"', '    success_value: "0"']),
    ({"type": "http_status", "success_value": False}, ["    type: http_status", "    success_value: false"]),
    ({"success_value": 200.5}, ["    type: http_status", "    success_value: 200.5"]),
    ({}, ["    type: http_status", "    success_value: 200"]),
    (None, ["    type: http_status", "    success_value: 200"]),
])
def test_response_contract_block(success, lines):
    contract = {"success": success, "data_path": "data", "token_path": None}
    assert t.render_response_contract_block(contract) == "\n".join(
        ["response_contract:", "  success:"] + lines + ['  data_path: "data"', '  token_path: ""'])


def test_response_contract_block_empty():
    assert t.render_response_contract_block(None) == ""
    assert t.render_response_contract_block({}) == ""
    assert t.render_response_contract_block({"data_path": "data"}).startswith(
        "response_contract:\n  success:\n    type: http_status\n    success_value: 200\n")


def test_fixed_blocks():
    strategy = t.render_test_strategy_block()
    lines = strategy.split("\n")
    assert len(lines) == 13 and not strategy.endswith("\n")
    assert [line.index("#") for line in lines if "true" in line or "false" in line] == [31] * 5 + [39] * 3
    assert yaml.safe_load(strategy) == {"test_strategy": {
        "auth": {"invalid_token": True, "cross_role": True},
        "lifecycle": {"pagination_boundary": True, "repeat_create": True, "post_delete_access": True},
        "validation": {"missing_required_per_field": False, "boundary_numeric": True, "injection_string": True}}}
    assert lines[1] == "  # 控制 analyze convert 生成的用例蓝图。关闭某项后该类用例不再写入 .zorvat/*.json。"
    assert lines[4] == "    cross_role: true           # E3: 跨角色访问（仅在 auth.accounts ≥ 2 时实际触发）"
    assert lines[10] == "    missing_required_per_field: false  # B1: 每个必填字段都铺一条（默认关，避免用例爆炸）"
    request = t.render_request_block()
    assert request.split("\n")[:5] == ["request:", "  verify_ssl: false", "  proxy:", "    enabled: false",
                                       '    scheme: "http"']
    assert request.split("\n")[6] == "    port: 8080"
    assert yaml.safe_load(request)["request"]["proxy"]["host"] in ("127.0.0.1", "localhost")


def test_renderer_argument_kinds():
    with pytest.raises(TypeError, match="step"):
        t._format_step_yaml([])
    with pytest.raises(TypeError, match="indent"):
        t._format_step_yaml(login_step(), indent=4)
    with pytest.raises(TypeError, match="chain"):
        t.render_auth_block(None)
    with pytest.raises(TypeError, match="contract"):
        t.render_response_contract_block("x")


def test_quoted_values_are_json_strings():
    for value in ["plain", 'q"uote', "back\\slash", "tab\there", "中文", "\x01"]:
        line = t._format_step_yaml(login_step(path=value))[2]
        assert line == "      path: " + json.dumps(value, ensure_ascii=False)
