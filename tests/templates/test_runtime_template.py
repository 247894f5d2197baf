"""The runtime templates in-process: settings overlay, the login chain against a
local server, assertions on responses, and the case data generators."""

from __future__ import annotations

import importlib.resources
import importlib.util
import json
import urllib.parse
from pathlib import Path

import pytest
import requests

from helpers.loopback import LoopbackServer, Reply
from helpers.secret_names import ABOUT_SECRETS, ORDINARY_NAMES, SECRET_NAMES, SPELLED_SECRETS
from zorvat.recorder import _normalize

TEMPLATES = Path(str(importlib.resources.files("zorvat").joinpath("templates")))


def load_template(name: str):
    spec = importlib.util.spec_from_file_location(f"zorvat_template_{name}", TEMPLATES / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


rt = load_template("conftest")
fake = load_template("fake_strategies")

CONTRACT = {"success": {"type": "business_code", "code_path": "code", "success_value": 0},
            "data_path": "data", "token_path": "data.accessToken"}


def runtime(env: dict):
    r = rt.Runtime()
    r._env = env
    return r


def response(body, status: int = 200) -> requests.Response:
    resp = requests.Response()
    resp.status_code = status
    resp._content = body.encode() if isinstance(body, str) else json.dumps(body, ensure_ascii=False).encode()
    resp.url = "http://h/api/x"
    resp.request = requests.Request("GET", resp.url).prepare()
    return resp


def test_env_local_overlays_env(tmp_path):
    (tmp_path / "env.yaml").write_text(
        "base_url: http://a\nauth:\n  type: multi_step\n  accounts: [{role: admin, password: __TODO_PASSWORD__}]\n"
        "record:\n  enabled: true\n", encoding="utf-8")
    (tmp_path / "env.local.yaml").write_text(
        "auth:\n  type: manual_session\n  headers: {Cookie: a=b}\nbase_url: http://b\n", encoding="utf-8")
    env = rt.load_env(tmp_path)
    assert env["base_url"] == "http://b"
    assert env["auth"]["type"] == "manual_session" and env["auth"]["accounts"][0]["role"] == "admin"
    assert env["record"] == {"enabled": True}
    assert rt.load_env(tmp_path / "none") == {}


SUCCESS = {"code": 0, "data": {"list": [{"id": 1, "name": "a"}], "total": 1}, "msg": ""}


@pytest.mark.parametrize("body, status, expected, schema", [
    (SUCCESS, 200, {}, None),
    (SUCCESS, 200, {"status_code": 200, "data_fields": ["list", "total"], "data_truthy": True}, None),
    (SUCCESS, 200, {"data": {"total": 1}, "data_matches": {"list.0.name": "^a$"}}, {"total": "int"}),
    (SUCCESS, 200, {"body_contains": ["total", "list"]}, None),
    ({"code": "0", "data": None}, 200, {"data_truthy": False}, None),
    ({"code": 401, "msg": "账号未登录"}, 200, {"code": 401, "body_contains": "未登录"}, None),
    ("<html>", 502, {"status_code_in": [500, 502]}, None),
    ({"code": 0, "data": [{"id": 1}, {"id": 2}]}, 200, {"data_fields": ["id"], "data_field_types": {"id": "Long"}}, None),
])
def test_assert_response_passes(body, status, expected, schema):
    assert rt.assert_response(response(body, status), CONTRACT, expected, schema) == rt.safe_json(response(body, status))


@pytest.mark.parametrize("body, status, expected, schema, message", [
    ({"code": 500, "msg": "x"}, 200, {}, None, "success value"),
    (SUCCESS, 500, {}, None, "success status"),
    (SUCCESS, 200, {"status_code": 201}, None, "status 200 != 201"),
    (SUCCESS, 200, {"code_not": 0}, None, "must not be"),
    (SUCCESS, 200, {"data_fields": ["missing"]}, None, "lacks field 'missing'"),
    (SUCCESS, 200, {"data": {"total": 2}}, None, "does not hold"),
    (SUCCESS, 200, {}, {"total": "string"}, "not string"),
    (SUCCESS, 200, {"body_contains": "nope"}, None, "does not contain"),
    ({"code": 0, "data": {"flag": True}}, 200, {"data_field_types": {"flag": "int"}}, None, "not int"),
])
def test_assert_response_fails(body, status, expected, schema, message):
    with pytest.raises(AssertionError, match=message):
        rt.assert_response(response(body, status), CONTRACT, expected, schema)


def test_skip_schema_and_safe_json():
    rt.assert_response(response(SUCCESS), CONTRACT, {"skip_schema": True}, {"total": "string"})
    assert rt.safe_json(response("not json")) is None
    assert rt.dig({"a": [{"b": 1}]}, "a.0.b") == 1 and rt.dig({"a": 1}, "a.b") is None


@pytest.fixture
def server():
    with LoopbackServer() as s:
        yield s


def chain_env(server, **auth) -> dict:
    return {"base_url": server.base_url, "common_headers": {"tenant-id": "1"}, "response_contract": CONTRACT,
            "auth": {"type": "multi_step", "token_ttl_seconds": 1800, **auth}}


def test_login_per_role_with_csrf_step(server):
    def login(req):
        body = urllib.parse.parse_qs(req.body.decode())
        assert req.headers["tenant-id"] == "1"
        return Reply.json({"code": 0, "data": {"accessToken": "tok-" + body["username"][0]}})

    server.route("POST", "/login", login)
    server.route("GET", "/csrf", lambda req: Reply.json({"code": 0}, headers=[("X-CSRF-Token", "c1")]))
    server.route("GET", "/me", lambda req: Reply.json({"auth": req.headers.get("Authorization"),
                                                       "csrf": req.headers.get("X-CSRF-Token")}))
    env = chain_env(server, steps=[
        {"name": "login", "method": "POST", "path": "/login", "body_type": "form",
         "body": {"username": "recorded", "password": "recorded-pw", "captcha": "{{captcha}}"}},
        {"name": "csrf", "method": "GET", "path": "/csrf", "extract": {"from": "header", "name": "X-CSRF-Token"},
         "inject_as": {"header": "X-CSRF-Token"}},
    ], accounts=[{"role": "admin", "username": "root1", "password": "p1"},
                 {"role": "auditor", "username": "aud", "password": "p2"}])
    r = runtime(env)
    admin = r.session_for(None)  # the first account is the default role
    assert admin.get("/me").json() == {"auth": "Bearer tok-root1", "csrf": "c1"}
    assert r.session_for("auditor").get("/me").json()["auth"] == "Bearer tok-aud"
    assert r.session_for("admin") is admin
    assert [q.path for q in server.requests].count("/login") == 2
    sent = urllib.parse.parse_qs(server.requests[0].body.decode())
    assert sent["password"] == ["p1"] and sent["captcha"] == ["{{captcha}}"]
    with pytest.raises(pytest.UsageError, match="no account for role 'nobody'"):
        r.session_for("nobody")


def test_login_failures(server):
    server.route("POST", "/login", lambda req: Reply.json({"code": 1002, "msg": "密码错误"}))
    with pytest.raises(rt.LoginError, match="refused"):
        runtime(chain_env(server, steps=[{"name": "login", "method": "POST", "path": "/login"}])).session_for(None)
    with pytest.raises(pytest.UsageError, match="not filled in"):
        runtime(chain_env(server, steps=[{"name": "login", "path": "__TODO_LOGIN_PATH__"}])).session_for(None)
    legacy = chain_env(server)
    legacy["auth"]["type"] = "Bearer"
    with pytest.raises(pytest.UsageError, match="auth.type='bearer' is no longer supported"):
        runtime(legacy).session_for(None)


def test_manual_session_and_no_auth(server):
    server.route("GET", "/me", lambda req: Reply.json({"cookie": req.headers.get("Cookie"), "x": req.headers.get("X-Auth")}))
    env = {"base_url": server.base_url + "/", "auth": {"type": "manual_session", "headers": {"X-Auth": "h"},
                                                       "cookies": {"SESSION": "s1"}}}
    assert runtime(env).session_for(None).get("me").json() == {"cookie": "SESSION=s1", "x": "h"}
    plain = runtime({"base_url": server.base_url, "auth": {"type": "none"}}).session_for(None)
    assert plain.get("/me").json() == {"cookie": None, "x": None}
    assert server.requests[-1].path == "/me"


def test_fake_strategies():
    assert fake.boundary_ints(1, 10) == [0, 1, 2, 9, 10, 11]
    assert [len(s) for s in fake.boundary_lengths(5)] == [0, 1, 5, 6]
    phone = fake.random_phone()
    assert len(phone) == 11 and phone.isdigit() and phone[0] == "1"
    assert fake.unique_name("post") != fake.unique_name("post")
    assert isinstance(fake.value_for("Long"), int) and isinstance(fake.value_for("double"), float)
    assert isinstance(fake.value_for("boolean"), bool) and isinstance(fake.value_for(None), str)
    assert "@" in fake.random_email() and len(fake.long_string(300)) == 300


# ---- failure messages show no secret ---------------------------------------------------


JWT = "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhZG1pbiJ9.c2lnbmF0dXJlLXNlY3JldA"
LOGIN_ANSWER = {"code": 0, "msg": "", "data": {"userId": 1, "accessToken": JWT, "refreshToken": "3f6c9d1e-refresh-77",
                                               "session": {"sid": "s-41aa", "pin": 1234}}}


@pytest.mark.parametrize("body, expected, schema, shown", [
    (LOGIN_ANSWER, {"code": 1}, None, '"accessToken": "***", "refreshToken": "***"'),
    (LOGIN_ANSWER, {"data": {"userId": 2}}, None, "data {'userId': 1, 'accessToken': '***', 'refreshToken': '***', "
                                                  "'session': {'sid': '***', 'pin': '***'}} does not hold"),
    (LOGIN_ANSWER, {"data_field_types": {"accessToken": "int"}}, None, "data field 'accessToken' is '***', not int"),
    (LOGIN_ANSWER, {"data_matches": {"refreshToken": "^x$"}}, None, "data field 'refreshToken' = '***' does not match"),
    (LOGIN_ANSWER, {"body_contains": JWT + " ok"}, None, "body does not contain '*** ok'"),
    ("access_token=3f6c9d1e-refresh-77&user=1", {"status_code": 201}, None, "access_token=***&user=1"),
    (f"Authorization: Bearer {JWT}\nrefresh_token: 3f6c9d1e-refresh-77", {"status_code": 201}, None,
     "Authorization: ***\nrefresh_token: ***"),
])
def test_assertion_messages_mask_what_they_quote(body, expected, schema, shown):
    resp = response(body)
    resp.url = f"http://h/auth/login?token={JWT}&sid=s-41aa"
    with pytest.raises(AssertionError) as failure:
        rt.assert_response(resp, CONTRACT, expected, schema)
    message = str(failure.value)
    assert shown in message
    assert [v for v in (JWT, "3f6c9d1e-refresh-77", "s-41aa", "1234") if v in message] == []
    assert "GET http://h/auth/login?token=***&sid=*** -> HTTP 200: " in message


# The core's whole table of names, and names that try the word splitting the runtime copies.
NAMES = list(dict.fromkeys([
    *SECRET_NAMES, *ORDINARY_NAMES, *SPELLED_SECRETS, *ABOUT_SECRETS,
    "userPwd", "csrf_token", "name", "passwordList", "tokenlist", "passwordsList", "pinList", "accesskeyid",
    "sess_id", "mfa_code", "smscode", "OLD_PASS", "bypassword", "用户Password", "SK2", "is", "has_token",
    "TO\u212aEN", "pass2", "2faToken", "密码策略", "userPassList",
]))
# Bare names that run on from ASCII into other letters: the core's text rule reads only their ASCII
# head (the ABC of ABC密码=...), the runtime reads them whole and masks. (Not x-密钥-id: the id of a
# key is a reference to it, D25.)
WHOLE_NAMES = ["ABC密码", "x-密钥-value"]


def core_masks(name: str) -> bool:
    """Whether the core masks the value of a body field named `name` as written."""
    from zorvat.analyzer import quorley

    raw = quorley._build_request_raw({"method": "POST", "path": "/p", "request_body": {name: "v-0417"}})
    return "v-0417" not in raw


def test_the_runtime_judges_every_name_as_the_core_does():
    assert [n for n in NAMES + WHOLE_NAMES if ("v-0417" not in rt._shown("v-0417", n)) != core_masks(n)] == []


@pytest.mark.parametrize("form", [
    '{{"{name}": "v-1", "n": 2}}', "{{'{name}': 'v-1'}}", "GET /a?{name}=v-1&page=2", "{name}: v-1\nnext: 1",
    f"see {JWT} and {{name}}='v-1'", 'cut {{"{name}": "v-1 and mo', '{name} = "v-1" and {name} = v_1',
])
def test_the_runtime_masks_text_as_the_exports_and_the_report_do(form):
    from zorvat.analyzer import plinvo

    texts = [form.format(name=name) for name in NAMES]
    assert [t for t in texts if rt._masked_text(t) != plinvo._mask_case_text(t)] == []
    assert [n for n in WHOLE_NAMES if "v-1" in rt._masked_text(form.format(name=n))] == []


def test_a_value_cut_by_the_message_is_masked_whole_first():
    """The body is masked whole before the message cuts it: a JWT standing where a cut would fall
    keeps the shape that marks it (masked values before it shortened the text)."""
    body = "password=" + "p" * 3940 + " " + JWT + " end"
    with pytest.raises(AssertionError) as failure:
        rt.assert_response(response(body), CONTRACT, {"status_code": 201})
    message = str(failure.value)
    assert "password=*** *** end" in message and "eyJ" not in message


def test_a_body_nested_past_the_parser_fails_with_a_message():
    """JSON nested deeper than Python's parser goes is no JSON to the runtime: `safe_json` gives None
    and the failure message quotes the body as text, masked."""
    body = '{"name": "password", "value": ' * 3_000 + '"pw-9911"'
    assert rt.safe_json(response(body)) is None
    with pytest.raises(AssertionError) as failure:
        rt.assert_response(response(body), CONTRACT, {"status_code": 201})
    assert "status 200 != 201" in str(failure.value) and "pw-9911" not in str(failure.value)


# ---- without zorvat ----------------------------------------------------------------------


class _NoZorvat:
    """An import hook that finds no zorvat, as in a project run where it is not installed."""

    def find_spec(self, name, path=None, target=None):
        if name == "zorvat" or name.startswith("zorvat."):
            raise ModuleNotFoundError(f"No module named {name!r}")
        return None


@pytest.fixture
def bare_rt(monkeypatch):
    import sys

    for name in [n for n in sys.modules if n == "zorvat" or n.startswith("zorvat.")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setattr(sys, "meta_path", [_NoZorvat(), *sys.meta_path])
    module = load_template("conftest")
    assert module._gate_text is None
    return module


@pytest.mark.parametrize("body, expected, shown", [
    (LOGIN_ANSWER, {"code": 1}, "code 0 != 1: GET /auth/login?*** -> HTTP 200: *** (not shown"),
    (LOGIN_ANSWER, {"data": {"userId": 2}}, "data '***' does not hold '***'"),
    (LOGIN_ANSWER, {"data_field_types": {"accessToken": "int"}}, "data field 'accessToken' is '***', not int"),
    (LOGIN_ANSWER, {"data_matches": {"session.pin": "^x$"}}, "data field 'session.pin' = '***' does not match"),
    (LOGIN_ANSWER, {"body_contains": "welcome"}, "body does not contain '***'"),
    ("access_token=3f6c9d1e-refresh-77&user=1", {"status_code": 201}, "status 200 != 201: GET /auth/login?***"),
])
def test_without_zorvat_a_message_quotes_no_recorded_text(bare_rt, body, expected, shown):
    """Without zorvat the runtime cannot judge a text as the gate does, so its messages quote no text of
    the response or the case: what the test decides (statuses, numbers without a name, the checks'
    own names) and the path's plain segments stay."""
    resp = response(body)
    resp.url = f"http://h/auth/login?token={JWT}&sid=s-41aa"
    with pytest.raises(AssertionError) as failure:
        bare_rt.assert_response(resp, CONTRACT, expected)
    message = str(failure.value)
    assert shown in message
    assert [v for v in (JWT, "3f6c9d1e-refresh-77", "s-41aa", "1234", "userId") if v in message] == []


def test_without_zorvat_the_path_shows_no_segment_the_gate_masks(bare_rt):
    """On seeded random paths built from plain words, ids, JWTs, path parameters and encoded JSON, the
    gate finds nothing to mask in what the fallback shows, and no planted credential is in it."""
    import base64
    import os
    import random

    seed = int(os.environ.get("ZORVAT_TEST_SEED", 82_001))
    rng = random.Random(seed)
    b64 = base64.urlsafe_b64encode(b'{"password":"pw-1"}').decode().rstrip("=")
    pieces = ["api", "users", "42", "a-b_c", "e30.e30.", JWT, "x;jsessionid=J1", b64, "abcdefghijklmnop",
              "Bearer%20t0k3nValue99", "%7B%22pin%22%3A1%7D", "v1.2", "pass", "密码", "p@ss"]
    differ = []
    for _ in range(2_000):
        path = "/" + "/".join(rng.choice(pieces) for _ in range(rng.randint(1, 4)))
        shown = bare_rt._shown_url("https://h.example" + path)
        if _normalize.mask_free_text(shown) != shown or any(p in shown for p in (JWT, b64, "J1", "t0k3n")):
            differ.append((path, shown))
    assert differ == [], f"seed {seed}"
