"""Field normalisation shared by the recorders."""

import urllib.parse

import pytest

from zorvat.recorder import _normalize as n


@pytest.mark.parametrize("query", [
    "", "a=1", "a=1&b=2&a=3", "a&b=&=c", "x=a+b%20c", "k=%E4%B8%AD%E6%96%87", "bad=%ZZ%4", "bytes=%FF%C3%A9%E4%B8",
    "&&a=1&&", "a=1;b=2", "%61=%62", "a=1=2", "名=值",
])
def test_query_parsing_matches_the_host(query):
    expected = {}
    for key, value in urllib.parse.parse_qsl(query, keep_blank_values=True):
        expected.setdefault(key, []).append(value)
    expected = {k: v[0] if len(v) == 1 else v for k, v in expected.items()}
    got = n.flatten_query_params(query)
    assert got == expected and list(got) == list(expected)


def test_form_bodies_and_json_bodies():
    assert n.parse_request_body("username=admin&password=p%40ss&r=1&r=2", "application/x-www-form-urlencoded; charset=UTF-8") == (
        {"username": "admin", "password": "p@ss", "r": ["1", "2"]}, "username=admin&password=p%40ss&r=1&r=2")
    body, text = n.parse_request_body('{"id": 123456789012345678901234567890}', "application/json")
    assert body == {"id": 123456789012345678901234567890} and text.startswith("{")
    assert n.parse_request_body(None, "application/json") == (None, None)
    assert n.parse_request_body("{broken", "application/json") == (None, "{broken")
    assert n.parse_request_body("--b\r\nContent-Disposition: form-data", "multipart/form-data; boundary=b")[0] is None
    # JSON sent as plain text still parses; HTML that happens to start with "[" does not.
    assert n.parse_response_body(' [1, 2]', "text/plain") == ([1, 2], " [1, 2]")
    assert n.parse_response_body("[x]", "text/html") == (None, "[x]")
    assert n.parse_response_body("null", "application/problem+json") == (None, "null")
    assert n.parse_response_body("plain", "") == (None, "plain")
    assert n.parse_response_body(None, "image/png") == (None, None)


# A header name is judged as sent: the words of X-ApiSign and X-OssSk are split by case, which
# lower case would hide (x-apisign is one word). A hint about a cookie is no cookie.
@pytest.mark.parametrize("name", ["X-Api-Key", "x-apikey", "X-Auth-Token", "Session-Id", "X-Client-Secret",
                                  "access_token", "Proxy-Authorization", "X-Cookie-Value", "X-ApiSign",
                                  "X-AppSign", "X-OssSk", "X-CasTgt", "X-MyPass", "X-OWA-CANARY"])
def test_headers_with_secret_names_are_stored_masked(name):
    assert n.filter_request_headers({name: "v", "Accept": "a"}) == {name: "***", "Accept": "a"}
    assert n.extract_response_headers({name: "v", "Server": "s"}) == {name: "***", "Server": "s"}


def test_stored_headers_drop_transport_and_mask_credentials():
    request = {"Host": "h", "Content-Length": "3", "Connection": "keep-alive", "Authorization": "Bearer abc",
               "cookie": "SESSION=1", "tenant-id": "1", "X-CSRF-Token": "t", "User-Agent": "ua", "Accept": "*/*",
               "Content-Type": "application/json"}
    assert n.filter_request_headers(request) == {
        "Authorization": "***", "cookie": "***", "tenant-id": "1", "X-CSRF-Token": "***", "User-Agent": "ua",
        "Accept": "*/*", "Content-Type": "application/json"}
    response = {"Set-Cookie": "SESSION=2", "Transfer-Encoding": "chunked", "X-CSRF-TOKEN": "abc",
                "Content-Type": "text/html", "Content-Length": "10"}
    assert n.extract_response_headers(response) == {
        "Set-Cookie": "***", "X-CSRF-TOKEN": "***", "Content-Type": "text/html", "Content-Length": "10"}
    assert n.filter_request_headers({}) == {} and n.extract_response_headers(None) == {}


@pytest.mark.parametrize("host, port, expected", [
    ("example.com", None, "example.com"), ("localhost", 8080, "localhost:8080"), ("::1", 8443, "[::1]:8443"),
    ("", 80, ""), (None, None, ""), ("h", 0, "h:0"),
])
def test_host_with_port(host, port, expected):
    assert n.host_with_port(host, port) == expected


@pytest.mark.parametrize("forms", [
    ["api.example.com", "API.Example.com:8443", "https://api.example.com/", "http://u:p@api.example.com:80/x?y",
     "api.example.com."],
    ["::1", "[::1]:8080", "http://[::1]:8080/path"],
    ["localhost", "localhost:5173", " http://LOCALHOST "],
])
def test_host_names_compare_equal_across_written_forms(forms):
    names = {n.normalize_host_name(f) for f in forms}
    assert len(names) == 1
    (name,) = names
    assert n.normalize_host_name(name) == name
    assert n.normalize_host_name("") == "" and n.normalize_host_name("other.example.com") != name


def test_allowed_hosts_and_the_recording_filter():
    assert n.normalize_allowed_hosts(" API.Example.com ") == ["api.example.com"]
    assert n.normalize_allowed_hosts(("a.com", "http://B.com:81/", "a.com", "")) == ["a.com", "b.com:81"]
    assert n.normalize_allowed_hosts(()) == [] and n.normalize_allowed_hosts(None) == []
    with pytest.raises(TypeError):
        n.normalize_allowed_hosts(5)
    with pytest.raises(TypeError):
        n.normalize_allowed_hosts([1])

    allowed = n.normalize_allowed_hosts(["api.example.com", "localhost:8080"])
    assert n.should_record("API.example.com:8443", "/x", [], False, allowed)
    assert n.should_record("localhost:8080", "/x", [], False, allowed)
    assert not n.should_record("localhost:9090", "/x", [], False, allowed)
    assert not n.should_record("cdn.example.com", "/x", [], False, allowed)
    assert n.should_record("any", "/admin-api/user", ["/api", "/admin-api"], False, [])
    assert not n.should_record("any", "/static/x", ["/api", "/admin-api"], False, [])
    for noise in ["/assets/app.3f2a.js", "/css/site.CSS", "/favicon.ico", "/fonts/a.woff2", "/app.js.map",
                  "/sockjs-node/info", "/main.abc.hot-update.json"]:
        assert not n.should_record("h", noise, [], False, [])
        assert n.should_record("h", noise, [], True, [])
    assert n.should_record("h", "/api/report.json", [], False, [])
    assert n.should_record("h", "/api/users/v1.2", [], False, [])
