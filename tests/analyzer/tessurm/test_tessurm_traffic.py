"""Global base URL, common headers, accounts per role and login diagnostics."""

import pytest

from helpers.login_calls import business, json_login, make_call
from zorvat.analyzer import tessurm as t

FOREIGN = "www.google-analytics.com"


# ---- global base URL ----

def test_base_url_from_session_row_without_inference():
    calls = [make_call(1, host="other.example.com")]
    assert t._guess_global_base_url({"base_url": "https://app.example.com//"}, calls) == "https://app.example.com"


@pytest.mark.parametrize("session", [None, {}, {"base_url": ""}, {"base_url": f"https://{FOREIGN}/"}])
def test_base_url_falls_back_to_inference(session):
    calls = [make_call(i, host="app.example.com:8443", path="/admin-api/system/user/page") for i in (1, 2, 3)]
    assert t._guess_global_base_url(session, calls) == "https://app.example.com:8443"


def test_base_url_without_calls_returns_session_text():
    assert t._guess_global_base_url({"base_url": f"https://{FOREIGN}/"}, []) == f"https://{FOREIGN}"
    assert t._guess_global_base_url(None, []) == ""


# ---- token-shaped values ----

@pytest.mark.parametrize("value, expected", [
    ("0123456789abcdef0123456789abcdef", True),
    ("123e4567-e89b-12d3-a456-426614174000", True),
    ("a1b2c3d4e5f6g7h8", True),
    ("a1b2c3d4e5f6g7h", False),          # 15 characters
    ("abcdefghijklmnopqrstuvwxyz", False),  # letters only
    ("a1b2c3d4e5f6 g7h8i9", False),
    ("a1b2c3d4/e5f6g7h8i9", False),
    ("2.3.1", False),
    ("ab１２cdefghijklmnop", True),       # full-width digits are digits
    ("abc½defghijklmnopq", False),        # numeric, but no digit
])
def test_looks_like_random_token(value, expected):
    assert t._looks_like_random_token(value) is expected


# ---- common headers ----

def test_common_headers_threshold_counts_one_value():
    calls = [business(i, headers={"tenant-id": "1"} if i <= 2 else {}) for i in range(1, 6)]
    assert t._compute_common_headers(calls) == {"tenant-id": "1"}
    calls = [business(1, headers={"tenant-id": "1"}), business(2, headers={"tenant-id": "2"})] + [
        business(i, headers={}) for i in range(3, 6)]
    assert t._compute_common_headers(calls) == {}


def test_common_headers_order_names_and_skips():
    skipped = {"Cookie": "a=b", "Authorization": "Bearer x", "Content-Type": "application/json",
               "Referer": "https://app", "Origin": "https://app", "X-XSRF-TOKEN": "t"}
    calls = [
        business(1, headers={"x-channel": "web", " X-Ver ": "2.3.1", **skipped}),
        business(2, headers={"X-Channel": "web", "User-Agent": "UA", "Accept": "*/*", "X-Ver": "2.3.1"}),
        business(3, headers={"X-Channel": "web", "User-Agent": "UA", "Accept": "*/*", "X-Ver": "2.3.1"}),
        business(4, headers={"X-Channel": "app", "Accept": "*/*", "x-ver": "2.3.1"}),
    ]
    out = t._compute_common_headers(calls)
    # Most calls first; equal counts keep the order in which the names were first counted.
    assert list(out.items()) == [("X-Ver", "2.3.1"), ("x-channel", "web"), ("Accept", "*/*"),
                                 ("User-Agent", "UA")]


@pytest.mark.parametrize("name", [
    "Host", "host", "Content-Length", "CONNECTION", "Keep-Alive", "Proxy-Connection", "TE", "Trailer",
    "Transfer-Encoding", "Upgrade", "Proxy-Authorization", "Access-Control-Request-Method",
    "access-control-request-headers", ":authority",
])
def test_common_headers_never_hold_connection_headers(name):
    """Replayed against another base URL or body these break every generated request."""
    calls = [business(i, headers={name: "localhost:8000", "X-Tenant": "1"}) for i in range(1, 4)]
    assert t._compute_common_headers(calls) == {"X-Tenant": "1"}


def test_common_headers_skip_what_the_connection_header_names():
    calls = [business(i, headers={"Connection": "keep-alive, X-Hop", "X-Hop": "1", "X-Tenant": "1"})
             for i in range(1, 4)]
    assert t._compute_common_headers(calls) == {"X-Tenant": "1"}


def test_common_headers_login_seq_foreign_hosts_and_host_filter():
    calls = [
        business(1, headers={"X-Pre": "1"}),
        json_login(2),
        business(3, headers={"X-App": "main"}),
        business(4, headers={"X-App": "main"}),
        business(5, headers={"X-App": "main"}, host=FOREIGN),
        business(6, headers={"X-Static": "s"}, host="static.example.com"),
        business(7, headers={"X-Static": "s"}, host="static.example.com"),
        business(8, headers={"X-Static": "s"}, host="static.example.com"),
        make_call(None, request_headers={"X-App": "main"}),
    ]
    assert t._compute_common_headers(calls, login_seq=2) == {"X-Static": "s", "X-App": "main"}
    filtered = t._compute_common_headers(calls, login_seq=2, primary_host="https://APP.example.com:443/")
    assert filtered == {"X-App": "main"}
    assert t._compute_common_headers(calls, login_seq=0, threshold=0.0)["X-Pre"] == "1"


def test_common_headers_values():
    long_ok = "v" * 256
    calls = [
        business(1, headers={"X-App": "", "x-app": "late", "X-Long": long_ok, "X-Longer": "v" * 257,
                             "X-List": ["first", "second"], "X-None": None, "X-Num": 7}),
        business(2, headers={"X-Long": long_ok, "X-List": ["first"], "X-Num": 7}),
    ]
    out = t._compute_common_headers(calls)
    assert out == {"X-Long": long_ok, "X-List": "first", "X-Num": "7"}


def test_common_headers_nothing_counted():
    assert t._compute_common_headers([]) == {}
    assert t._compute_common_headers([business(1, headers={}), business(2, headers=None)]) == {}
    # A header map of the wrong kind leaves the call out of the total.
    calls = [business(1, headers={"X-A": "1"}), business(2, headers=["x"]), business(3, headers=["y"])]
    assert t._compute_common_headers(calls, threshold=0.9) == {"X-A": "1"}


def test_common_headers_argument_kinds():
    with pytest.raises(TypeError, match="login_seq"):
        t._compute_common_headers([], login_seq="1")
    with pytest.raises(TypeError, match="threshold"):
        t._compute_common_headers([], threshold="0.4")
    with pytest.raises(TypeError, match="primary_host"):
        t._compute_common_headers([], primary_host=1)
    with pytest.raises(TypeError):
        t._compute_common_headers([], 0)  # the options are keyword-only


# ---- accounts ----

def login_as(seq, actor, username="u", password="p", **fields):
    body = {}
    if username is not None:
        body["username"] = username
    if password is not None:
        body["password"] = password
    return json_login(seq, body=body, actor=actor, **fields)


def test_accounts_per_role_first_usable_login_wins():
    calls = [
        login_as(1, "admin", "root", "first"),
        login_as(2, "user", "alice", None),
        login_as(3, "admin", "root", "second"),
        login_as(4, "user", "alice", "pw"),
        login_as(5, None, "x", "y"),
        login_as(6, "", "x", "y"),
    ]
    assert t._collect_actor_accounts(calls) == [
        {"role": "admin", "username": "root", "password": "first"},
        {"role": "user", "username": "alice", "password": "pw"},
    ]


def test_accounts_need_two_roles_and_keep_values():
    assert t._collect_actor_accounts([login_as(1, "admin")]) == []
    form = make_call(2, "POST", "/doLogin", request_content_type="application/x-www-form-urlencoded",
                     status_code=302, request_body={"email": "", "pwd": 0}, actor="guest")
    out = t._collect_actor_accounts([login_as(1, "admin"), form])
    assert out[1] == {"role": "guest", "username": "", "password": 0}


# ---- diagnostics ----

NO_TRAFFIC = ("录制里没有任何路径匹配 login 关键字的请求，也没有任何请求体包含 password-like 字段。"
              "可能登录步骤压根没被录到（mitmproxy 启动晚于登录提交）")
ALL_FAILED = "所有 login-shaped 请求都返回 ≥400 —— 凭证错？验证码？或 SSO 跳转？请确认账密能在浏览器手工登录"
ODD_FIELD = ("看到 login 关键字路径，但没识别到任何 password-like 字段；服务端可能用了非常见的字段名"
             "（如 'pword' / 'pswd' / 自定义名），请人工核对")


def test_diagnostics_empty_and_foreign():
    for calls in ([], [make_call(1, "POST", "/login", host=FOREIGN)]):
        d = t._build_login_diagnostics(calls)
        assert list(d) == ["candidate_login_calls", "checked_username_keys", "checked_password_keys",
                           "missing_signals"]
        assert d["candidate_login_calls"] == []
        assert d["checked_username_keys"] == list(t._USERNAME_KEYS)
        assert d["checked_password_keys"] == list(t._PASSWORD_KEYS)
        assert d["missing_signals"] == [NO_TRAFFIC]


def test_diagnostics_failed_login():
    call = make_call(7, "POST", "/api/auth/login", status_code=401, request_content_type="application/json",
                     request_body={"username": "a", "password": "b"})
    d = t._build_login_diagnostics([call, make_call(8, "GET", "/api/home")])
    assert d["candidate_login_calls"] == [{
        "call_id": 7, "method": "POST", "path": "/api/auth/login", "status": 401,
        "matched": ["path contains login keyword", "request body contains password-like field",
                    "request body contains username-like field"],
        "skip_reason": "response status 401 (≥400) — login appears to have failed",
    }]
    assert d["missing_signals"] == [ALL_FAILED]


@pytest.mark.parametrize("call, matched, reason", [
    (make_call(1, "GET", "/login", status_code=400), ["path contains login keyword"],
     "response status 400 (≥400) — login appears to have failed"),
    (make_call(1, "GET", "/login", status_code=399), ["path contains login keyword"], "method is GET, not POST"),
    (make_call(1, "", "/login", status_code=None), ["path contains login keyword"], "method is , not POST"),
    (make_call(1, "post", "/x", request_body={"email": "e"}), ["request body contains username-like field"],
     "no recognized password field in request body"),
    (make_call(1, "POST", "/oauth/token", request_body=[{"username": "u"}]), ["path contains login keyword"],
     "no recognized username field in request body"),
    (make_call(1, "POST", "/x", request_body={"user": "u", "password": ""}),
     ["request body contains password-like field", "request body contains username-like field"],
     "did not satisfy all login criteria"),
])
def test_diagnostics_skip_reasons(call, matched, reason):
    cand = t._build_login_diagnostics([call])["candidate_login_calls"][0]
    assert (cand["matched"], cand["skip_reason"]) == (matched, reason)
    assert cand["method"] == call["method"].upper()


def test_diagnostics_hints():
    page = make_call(1, "GET", "/login")
    d = t._build_login_diagnostics([page])
    assert d["missing_signals"] == [ODD_FIELD]
    failed = make_call(2, "POST", "/login", status_code=403, request_body={"user": "u"})
    assert t._build_login_diagnostics([failed])["missing_signals"] == [ALL_FAILED, ODD_FIELD]
    no_id = {"method": "POST", "path": "/login", "request_body": {"pwd": "x"}}
    cand = t._build_login_diagnostics([no_id])["candidate_login_calls"][0]
    assert cand["call_id"] is None and cand["status"] == 0
