import pytest

from zorvat.common import noctaff as nc


@pytest.mark.parametrize("host,expected", [
    (None, False), ("", False), ("www.google-analytics.com", True), ("knowledge.example.com", True),
    ("API.MICROSOFT.COM", True), ("https://hm.baidu.com/x", True), ("app.example.com:8443", False),
    ("edge", False),
])
def test_is_probable_third_party_host(host, expected):
    assert nc.is_probable_third_party_host(host) is expected


@pytest.mark.parametrize("path,expected", [
    (None, False), ("", False), ("/api/oauth2/authorize", True), ("/user/sessions/list", True),
    ("/api/tokens", True), ("/author/list", False), ("/api/session", False), ("/API/LOGIN", True),
    ("/castle", False), ("/cas/login", True), ("/auth.json", True),
])
def test_is_auth_only_path(path, expected):
    assert nc.is_auth_only_path(path) is expected


@pytest.mark.parametrize("host,expected", [
    (None, False), ("", False), ("sso.example.com", True), ("auth-center.example.com", True),
    ("login-api.example.com", True), ("ssoserver.example.com", False), ("authority.example.com", False),
    ("myauth.example.com", False), ("api-auth.example.com", False), ("app.sso.example.com", False),
    ("auth.example.com:8443", True), ("SSO.example.com", True), ("auth", True), (":auth", False),
    (".auth.com", False), ("auth:8080", True),
])
def test_looks_like_auth_host(host, expected):
    assert nc.looks_like_auth_host(host) is expected


def test_score_worked_examples():
    assert nc.score_business_call({
        "host": "app.example.com", "method": "post", "path": "/admin-api/system/user/create",
        "status_code": 200, "content_type": "application/json;charset=UTF-8",
        "request_content_type": "application/json", "request_headers": {"X-Requested-With": "XMLHttpRequest"},
    }) == 18
    assert nc.score_business_call({
        "host": "fonts.gstatic.com", "method": "GET", "path": "/favicon.ico", "status_code": 200,
        "content_type": "image/x-icon",
    }) == -6
    assert nc.score_business_call({}) == 2


BASE = {"host": "h"}  # +2 on its own


@pytest.mark.parametrize("extra,delta", [
    ({"method": "HEAD"}, 0), ({"method": "OPTIONS"}, 0), ({"method": "get"}, 1), ({"method": "Delete"}, 4),
    ({"path": "/"}, 0), ({"path": "/favicon.ico"}, 0), ({"path": "/FAVICON.ICO"}, 1), ({"path": "/a/b"}, 2),
    ({"path": "/x/Orders"}, 4), ({"path": "/login"}, -2), ({"path": "/api/login"}, 1),
    ({"status_code": "204"}, 1), ({"status_code": " -5 "}, 1), ({"status_code": 400}, 0), ({"status_code": 0}, 0),
    ({"status_code": 399.9}, 1), ({"status_code": True}, 1), ({"status_code": None}, 0),
    ({"content_type": "Application/JSON"}, 0), ({"content_type": "text/html; charset=utf-8"}, 1),
    ({"request_content_type": "application/x-www-form-urlencoded"}, 3),
    ({"request_headers": {"X-XSRF-TOKEN": "t"}}, 3), ({"request_headers": {"csrftoken": "t"}}, 3),
    ({"request_headers": {"Cookie": "csrf=1"}}, 0), ({"request_headers": [("x-requested-with", "1")]}, 0),
    ({"request_headers": {"x-requested-with": "1", "x-csrf": "1"}}, 5), ({"request_headers": {1: "x"}}, 0),
    ({"host": "", "path": 7}, 1), ({"host": 0}, 0), ({"host": "www.google.com"}, -10),
])
def test_score_rules(extra, delta):
    assert nc.score_business_call({**BASE, **extra}) == 2 + delta


def test_score_errors():
    with pytest.raises(ValueError):
        nc.score_business_call({"status_code": "abc"})
    with pytest.raises(OverflowError):
        nc.score_business_call({"status_code": float("inf")})
    with pytest.raises(TypeError, match="call"):
        nc.score_business_call([("host", "h")])
    with pytest.raises(TypeError):
        nc.score_business_call(None)


def call(host, path="/api/user/list", scheme=None, **kw):
    c = {"host": host, "path": path, **kw}
    if scheme is not None:
        c["scheme"] = scheme
    return c


def test_base_url_worked_example():
    calls = [call("www.google-analytics.com", "/collect")] * 2
    calls += [call("sso.corp.example", p, "https") for p in ("/login", "/oauth/token", "/sessions")]
    calls += [call("app.example.com:8443", "/admin-api/system/user/page", "https", method="GET")] * 20
    assert nc.infer_primary_base_url(calls) == "https://app.example.com:8443"
    # Only identity calls everywhere: the sign-on server goes by its first label.
    only_auth = calls[:5] + [call("app.example.com", "/login", "https")]
    assert nc.infer_primary_base_url(only_auth) == "https://app.example.com"


@pytest.mark.parametrize("calls,expected", [
    ([], ""),
    ([call("api.example.com", scheme="https")], "https://api.example.com"),
    ([call("a.com"), call("a.com", scheme="https")], "http://a.com"),
    ([{"path": "/x"}], "http://localhost"),
    ([{"host": "", "scheme": "https"}], "https://"),
    ([{"host": None}], "http://None"),
    ([{"host": False, "scheme": None}, {"host": "", "scheme": "ftp"}], "None://False"),
    ([call("www.google.com"), call("x.doubleclick.net", method="POST")], "http://x.doubleclick.net"),
    ([call("app.com", "/login"), call("app.com", "/login"), call("other.com", "/x")], "http://other.com"),
    ([call("auth.com", "/api/user/list"), call("b.com", "/login")], "http://auth.com"),
    ([call("longer.com"), call("short.com")], "http://short.com"),
    ([call("bbb.com"), call("aaa.com")], "http://bbb.com"),
    ([call("App.com"), call("app.com"), call("app.com")], "http://app.com"),
    ([call("app.com:80"), call("app.com"), call("app.com:80", method="POST")], "http://app.com:80"),
    ([call("", "/x"), call("z.com", "/x")], "http://z.com"),
])
def test_base_url(calls, expected):
    assert nc.infer_primary_base_url(calls) == expected


class Lookalike:
    def __init__(self, host):
        self.host = host

    def get(self, key, default=None):
        return self.host if key == "host" else default


def test_base_url_errors():
    with pytest.raises(TypeError, match="calls"):
        nc.infer_primary_base_url(({"host": "a"},))
    with pytest.raises(TypeError):
        nc.infer_primary_base_url([Lookalike("a.com")])
    assert nc.infer_primary_base_url([Lookalike(""), call("a.com")]) == "http://a.com"
    # Calls without a host are neither counted nor scored, whatever they hold.
    assert nc.infer_primary_base_url([Lookalike(0), call("sso.b.com", "/login")]) == "http://sso.b.com"
    assert nc.infer_primary_base_url([call("", status_code=[200]), call("a.com")]) == "http://a.com"
    with pytest.raises(AttributeError):
        nc.infer_primary_base_url([call("a.com"), "x"])
    # The first failing call in list order decides.
    with pytest.raises(ValueError):
        nc.infer_primary_base_url([call("a.com", status_code="abc"), "x"])
    with pytest.raises(AttributeError):
        nc.infer_primary_base_url([1, call("a.com", status_code="abc")])


def test_module_tables():
    assert len(nc._THIRD_PARTY_HOST_MARKERS) == 14 and nc._THIRD_PARTY_HOST_MARKERS[7] == "edge."
    assert nc._BUSINESS_PATH_KEYWORDS == ("user", "order", "bookmarks", "bookmark", "notes", "api")
    assert len(nc._AUTH_PATH_MARKERS) == 26 and nc._AUTH_PATH_MARKERS[-1] == "/session/"
    assert len(nc._AUTH_HOST_NAME_MARKERS) == 12 and nc._AUTH_HOST_NAME_MARKERS[0] == "sso"


@pytest.mark.parametrize("fn,arg", [
    (nc.is_probable_third_party_host, 5), (nc.is_auth_only_path, b"/x"), (nc.looks_like_auth_host, ["a"]),
])
def test_kind_checks(fn, arg):
    with pytest.raises(TypeError):
        fn(arg)
