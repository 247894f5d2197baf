"""Recognisers of login pages, JSON and form logins, CSRF calls and token hints."""

import pytest

from helpers.login_calls import make_call
from zorvat.analyzer import tessurm as t

FORM = "application/x-www-form-urlencoded"


def post(seq, path, content_type="application/json", **fields):
    return make_call(seq, "POST", path, request_content_type=content_type, **fields)


@pytest.mark.parametrize("fields, expected", [
    ({"scheme": "https", "host": "a.example.com:8443"}, "https://a.example.com:8443"),
    ({"scheme": "", "host": "a.example.com/"}, "http://a.example.com"),
    ({"scheme": None, "host": None}, "http:"),  # every trailing "/" goes
])
def test_call_base_url(fields, expected):
    call = make_call(1)
    call.update(fields)
    assert t._call_base_url(call) == expected
    call.pop("scheme")
    assert t._call_base_url(call).startswith("http:")


def test_request_content_type():
    assert t._request_content_type(make_call(1, request_content_type="Application/JSON")) == "Application/JSON"
    headers = {"Accept": "x", "Content-Type": "application/json"}
    assert t._request_content_type(make_call(1, request_headers=headers)) == "application/json"
    assert t._request_content_type(make_call(1, request_headers={" content-type": "a/b"})) == ""
    assert t._request_content_type(make_call(1, request_headers=["Content-Type"])) == ""
    assert t._request_content_type({}) == ""


@pytest.mark.parametrize("body, path, reasons", [
    ({"account": "a", "pwd": "p"}, "/api/x", ["request body contains `account` and `pwd`"]),
    # One field is a password or a user name, never both.
    ({"user-password": "p"}, "/api/x", []),
    ({"mobile": "1"}, "/api/auth/login", ["login-like path with JSON request body"]),
    ({"userName": "u", "password": ""}, "/api/auth/login", ["request body contains `userName` and `password`"]),
    (None, "/OAuth/Token", ["login-like path with JSON request body"]),
    ({"mobile": "1"}, "/api/profile", []),
])
def test_json_login(body, path, reasons):
    call = post(1, path, request_body=body)
    assert t._is_json_login_call(call) == (bool(reasons), reasons)


@pytest.mark.parametrize("method, content_type, ok", [
    ("post", "application/json;charset=UTF-8", True),
    ("POST", "application/vnd.api+json", True),
    ("PUT", "application/json", False),
    ("POST", FORM, False),
    ("POST", "", False),
])
def test_json_login_method_and_type(method, content_type, ok):
    call = make_call(1, method, "/login", request_content_type=content_type)
    assert t._is_json_login_call(call)[0] is ok


def test_json_login_uses_content_type_header():
    call = make_call(1, "POST", "/login", request_headers={"Content-Type": "application/json"})
    assert t._is_json_login_call(call) == (True, ["login-like path with JSON request body"])


def test_login_page():
    assert t._is_login_page(make_call(1, "GET", "/Sign_In"))
    assert not t._is_login_page(make_call(1, "get", "/login"))
    assert not t._is_login_page(make_call(1, "POST", "/login"))
    assert not t._is_login_page(make_call(1, "GET", "/home"))


def test_form_login_reasons():
    page = make_call(1, "GET", "/login")
    login = post(2, "/login", FORM, status_code=302)
    calls = [page, login]
    assert t._is_form_login_call(login, calls) == (True, [
        "form-urlencoded POST to login-like path `/login`",
        "response status 302 indicates redirect after login",
        "preceded by login page `/login`",
    ])
    logon = post(2, "/doLogon", FORM, status_code=302)
    assert t._is_form_login_call(logon, [logon]) == (True, ["response status 302 indicates redirect after login"])
    logon["status_code"] = 200
    assert t._is_form_login_call(logon, [logon]) == (False, [])
    multipart = post(2, "/login", "multipart/form-data", status_code=302)
    assert t._is_form_login_call(multipart, [multipart]) == (False, [])
    lower = make_call(2, "post", "/Login", request_content_type=FORM)
    assert t._is_form_login_call(lower, [lower]) == (True, ["form-urlencoded POST to login-like path `/Login`"])


def test_previous_login_page_picks_latest_on_same_host():
    early = make_call(1, "GET", "/signin")
    later = make_call(2, "GET", "/login")
    other_port = make_call(3, "GET", "/login", host="app.example.com:8080")
    after = make_call(5, "GET", "/login")
    login = post(4, "/session", FORM)
    calls = [early, later, other_port, login, after]
    assert t._find_previous_login_page(calls, login) is later
    assert t._find_previous_login_page([other_port, login, after], login) is None
    assert t._is_form_login_call(login, calls) == (True, ["preceded by login page `/login`"])


def test_csrf_header_in_business_requests():
    calls = [
        make_call(1, request_headers={"X-CSRF-TOKEN": "a"}),
        make_call(2, request_headers={"Accept": "x"}),
        make_call(3, request_headers="not a map"),
        make_call(4, request_headers={"X-Tenant": "1", "x-xsrf-token": "b", "X-CSRF-Token": "c"}),
        make_call(5, request_headers={"X-CSRF-Token": "d"}),
    ]
    assert t._find_csrf_header_in_business_requests(calls, 1) == "x-xsrf-token"
    assert t._find_csrf_header_in_business_requests(calls, 0) == "X-CSRF-TOKEN"
    assert t._find_csrf_header_in_business_requests(calls, 5) is None
    with pytest.raises(TypeError):
        t._find_csrf_header_in_business_requests(calls, "1")


META = '<html><meta name="CSRF-Token" content="abc123"></html>'
META_REVERSED = '<meta content="abc123" name="csrf-token">'
HIDDEN = "<form><INPUT type='hidden' name='authenticity_token' value='tok=='></form>"


@pytest.mark.parametrize("fields, expected", [
    ({"response_headers": {"Server": "x", "X-XSRF-TOKEN": "v1"}}, ("X-XSRF-TOKEN", "v1")),
    ({"response_headers": {"x-csrf": ["a", "b"]}}, ("x-csrf", None)),
    ({"response_body_text": META}, ("CSRF-Token", "abc123")),
    ({"response_body_text": META_REVERSED}, (None, None)),
    ({"response_body_text": HIDDEN}, ("authenticity_token", "tok==")),
    ({"response_body_text": '<meta name="csrf-token" content="">'}, (None, None)),
    ({"response_body_text": ""}, (None, None)),
    ({}, (None, None)),
])
def test_csrf_token_hints(fields, expected):
    assert t._find_csrf_token_hints(make_call(1, **fields)) == expected


@pytest.mark.parametrize("fields, expected", [
    ({"path": "/api/csrf-token"}, ["path contains csrf keyword `/api/csrf-token`"]),
    ({"path": "/api/XSRF", "response_headers": {"X-XSRF-TOKEN": "v"}},
     ["path contains csrf keyword `/api/XSRF`", "response contains csrf token hint `X-XSRF-TOKEN`"]),
    ({"path": "/page", "response_body_text": META}, ["response contains csrf token hint `CSRF-Token`"]),
    ({"path": "/api/csrf", "status_code": 403}, []),
    ({"path": "/api/token"}, []),
])
def test_csrf_call(fields, expected):
    call = make_call(1)
    call.update(fields)
    assert t._is_csrf_call(call) == expected


def test_wrong_argument_kinds():
    with pytest.raises(TypeError, match="call"):
        t._is_json_login_call([])
    with pytest.raises(TypeError, match="calls"):
        t._is_form_login_call(make_call(1), {})
    with pytest.raises(ValueError):  # a seq that int() refuses
        t._find_previous_login_page([make_call(1)], make_call("abc"))
