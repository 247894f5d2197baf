"""Login-chain and account detection over sessions stored in a recordings database."""

import pytest

from helpers.recordings import read_calls
from helpers.login_calls import business, json_login, make_call, record_session
from zorvat.analyzer import tessurm as t

FORM = "application/x-www-form-urlencoded"
APP = "https://app.example.com"


@pytest.fixture
def db(tmp_path):
    return str(tmp_path / "recordings.db")


def stored_ids(db_path, session_id):
    return [c["id"] for c in read_calls(db_path, session_id)]


def test_json_login_with_captcha_and_tenant_header(db):
    body = {"tenantName": "示例科技", "username": "admin", "password": "admin123",
            "captchaVerification": "PfcH6mgr8tpXuMWFjvW6YVaqrp", "deviceId": "d-1"}
    calls = [
        make_call(1, "GET", "/admin-api/system/captcha/get", host="www.google-analytics.com"),
        json_login(2, body=body),
        business(3, headers={"tenant-id": "1", "Authorization": "Bearer abc", "Host": "localhost:8000"}),
        business(4, "/admin-api/system/dept/list", headers={"tenant-id": "1", "Host": "localhost:8000"}),
        business(5, "/admin-api/system/role/page", headers={"tenant-id": "1", "X-Req": "a", "Host": "localhost:8000"}),
    ]
    sid = record_session(db, calls, base_url=APP + "/")
    chain = t.detect_login_chain(db, sid)
    ids = stored_ids(db, sid)
    assert list(chain) == ["mode", "steps", "global_base_url", "username", "password", "notes", "common_headers"]
    assert chain["mode"] == "multi_step" and chain["global_base_url"] == APP
    assert chain["username"] == "admin" and chain["password"] == "admin123"
    assert chain["notes"] == ["login detected but no explicit csrf step found; cookies will be reused"]
    assert chain["common_headers"] == {"tenant-id": "1"}
    assert chain["steps"] == [{
        "name": "login", "method": "POST", "base_url": None, "path": "/admin-api/system/auth/login",
        "body": {"tenantName": "示例科技", "username": "admin", "password": "admin123",
                 "captchaVerification": "PfcH6mgr8tpXuMWFjvW6YVaqrp"},
        "body_type": "json", "extract": None, "inject_as": None, "call_id": ids[1],
        "_explain": ["request body contains `username` and `password`"],
    }]
    assert t.detect_login_chain(db, sid, auth_mode="multi_step") == chain


def test_form_login_after_login_page(db):
    calls = [
        make_call(1, "GET", "/login", host="sso.example.com", scheme="http"),
        make_call(2, "POST", "/doLogon", host="sso.example.com", scheme="http", request_content_type=FORM,
                  request_body={"account": "alice", "password": "pw", "_csrf": "tok"}, status_code=302),
        business(3), business(4),
    ]
    sid = record_session(db, calls, base_url=APP)
    chain = t.detect_login_chain(db, sid)
    step = chain["steps"][0]
    assert chain["notes"] == ["form-urlencoded login detected; modelled as multi_step (cookie auth).",
                              "login detected but no explicit csrf step found; cookies will be reused"]
    assert step["body_type"] == "form" and step["base_url"] == "http://sso.example.com"
    assert step["_explain"] == ["response status 302 indicates redirect after login",
                                "preceded by login page `/login`"]
    assert chain["username"] == "alice"


def test_json_login_wins_over_later_form_login_and_earlier_form_wins(db):
    # Both hand out a credential (a session cookie, a token): the first stays the login.
    form = make_call(1, "POST", "/signin", request_content_type=FORM, request_body={"user": "f", "pwd": "p"},
                     response_headers={"Set-Cookie": "JSESSIONID=8F3A2B1C; Path=/; HttpOnly"})
    json_call = json_login(3)
    sid = record_session(db, [form, business(2), json_call])
    chain = t.detect_login_chain(db, sid)
    assert chain["steps"][0]["path"] == "/signin" and chain["notes"][0].startswith("form-urlencoded")
    both = make_call(1, "POST", "/login", request_content_type="application/json; x-www-form-urlencoded",
                     request_body={"username": "u", "password": "p"})
    sid = record_session(db, [both])
    assert t.detect_login_chain(db, sid)["notes"] == [
        "login detected but no explicit csrf step found; cookies will be reused"]


@pytest.mark.parametrize("csrf_call, later_headers, extract, inject, explain_tail", [
    (make_call(3, "GET", "/api/csrf", response_body={"code": 0, "data": {"csrfToken": "x"}}), None,
     {"from": "body", "name": "data.csrfToken"}, "X-CSRF-Token",
     "csrf token found in response body path `data.csrfToken`"),
    (make_call(3, "GET", "/page", response_body_text='<meta name="csrf-token" content="abc">'), None,
     {"from": "header", "name": "csrf-token"}, "csrf-token",
     "csrf token not found in JSON body, fallback to response header extraction"),
    (make_call(3, "get", "/api/xsrf"), {"X-XSRF-TOKEN": "v"},
     {"from": "header", "name": "X-XSRF-TOKEN"}, "X-XSRF-TOKEN",
     "csrf token not found in JSON body, fallback to response header extraction"),
    (make_call(3, "", "/csrf"), None, {"from": "header", "name": "X-CSRF-Token"}, "X-CSRF-Token",
     "csrf token not found in JSON body, fallback to response header extraction"),
])
def test_csrf_step(db, csrf_call, later_headers, extract, inject, explain_tail):
    calls = [make_call(1, "GET", "/api/csrf-early"), json_login(2), csrf_call, business(4, headers=later_headers)]
    sid = record_session(db, calls)
    chain = t.detect_login_chain(db, sid)
    assert chain["notes"] == []
    step = chain["steps"][1]
    assert step["name"] == "csrf" and step["method"] == (csrf_call["method"].upper() or "GET")
    assert step["body"] is None and step["body_type"] == "json" and step["base_url"] is None
    assert step["call_id"] == stored_ids(db, sid)[2]
    assert step["extract"] == extract and step["inject_as"] == {"header": inject}
    assert step["_explain"][-1] == explain_tail and len(step["_explain"]) >= 2


def test_credentials_edge_cases(db):
    cases = [
        ({"username": None, "password": "p"}, "", {"password": "p"}),
        ({"account": None, "password": "p"}, "", {"account": None, "password": "p"}),
        ({"mobile": 13800000000, "password": "p"}, "13800000000", {"mobile": 13800000000, "password": "p"}),
    ]
    for body, username, step_body in cases:
        sid = record_session(db, [json_login(1, body=body)])
        chain = t.detect_login_chain(db, sid)
        assert chain["username"] == username and chain["steps"][0]["body"] == step_body
    sid = record_session(db, [json_login(1, body=["username", "password"])])
    chain = t.detect_login_chain(db, sid)
    assert (chain["username"], chain["password"], chain["steps"][0]["body"]) == ("", "", {})


def test_no_login_gives_unknown_chain_with_diagnostics(db):
    calls = [
        make_call(1, "POST", "/api/auth/login", request_content_type="text/plain",
                  request_body={"username": "a", "password": "b"}, status_code=401),
        make_call(2, "GET", "/login", host="hm.baidu.com"),
        business(3, headers={"X-App": "1"}),
    ]
    sid = record_session(db, calls, base_url=APP)
    chain = t.detect_login_chain(db, sid)
    assert list(chain) == ["mode", "steps", "global_base_url", "username", "password", "notes", "common_headers",
                           "diagnostics"]
    assert chain["mode"] == "unknown" and chain["steps"] == []
    assert chain["notes"] == ["no login request was confidently detected from the current recording"]
    assert chain["common_headers"] == {"X-App": "1"}
    assert [c["path"] for c in chain["diagnostics"]["candidate_login_calls"]] == ["/api/auth/login"]

    forced = t.detect_login_chain(db, sid, auth_mode="multi_step")
    note = "auth_mode=multi_step forced but no login request was detected from the recording"
    assert list(forced) == list(chain)
    assert forced["mode"] == "multi_step"
    assert forced["notes"] == [note, "multi_step forced; fill placeholders before running tests"]
    assert forced["steps"] == [{"name": "login", "method": "POST", "base_url": None, "path": "__TODO_LOGIN_PATH__",
                                "body": {}, "body_type": "json", "extract": None, "inject_as": None,
                                "call_id": None, "_explain": [note]}]
    assert forced["diagnostics"] == chain["diagnostics"]


def test_common_headers_count_header_sets_that_differ_by_one_value_or_their_order(db):
    """Header sets read from the store that look alike stay apart where they differ."""
    sets = [{"X-A": "a", "tenant-id": "7"}, {"X-A": "b", "tenant-id": "8"}, {"X-A": "b", "tenant-id": "8"},
            {"tenant-id": "8", "X-A": "b"}, {"X-A": "b", "tenant-id": ["9"]}]
    sid = record_session(db, [json_login(1)] + [business(i + 2, headers=h) for i, h in enumerate(sets)])
    assert t.detect_login_chain(db, sid)["common_headers"] == {"X-A": "b", "tenant-id": "8"}


def test_common_headers_are_those_after_the_login_on_the_primary_host(db):
    before = [business(i, headers={"X-Before": "1"}) for i in (1, 2, 3)]
    after = [business(5, headers={"tenant-id": "1"}),
             make_call(6, "GET", "/x", host="cdn.example.com", request_headers={"X-Other": "2"})]
    sid = record_session(db, before + [json_login(4)] + after, base_url=APP)
    assert t.detect_login_chain(db, sid)["common_headers"] == {"tenant-id": "1"}
    # without a login every business call counts
    sid = record_session(db, before + after[:1], base_url=APP)
    assert t.detect_login_chain(db, sid)["common_headers"] == {"X-Before": "1"}


def test_detection_errors(db):
    with pytest.raises(ValueError) as exc:
        t.detect_login_chain(db, 1, auth_mode="single")
    assert str(exc.value) == "auth_mode must be one of ('auto', 'multi_step'), got 'single'"
    empty = record_session(db, [])
    for session_id, shown in ((empty, empty), (999, 999), (999.7, 999)):
        with pytest.raises(ValueError) as exc:
            t.detect_login_chain(db, session_id)
        assert str(exc.value) == f"Session #{shown} has no recorded API calls"
    with pytest.raises(TypeError):
        t.detect_login_chain(db, 1, "auto")  # auth_mode is keyword-only


def test_session_row_missing_still_detects(db, tmp_path):
    sid = record_session(db, [json_login(1), business(2)])
    from zorvat.recorder import db as store
    with store.get_connection(db) as conn:
        conn.execute("DELETE FROM sessions WHERE id = ?", [sid])
    chain = t.detect_login_chain(db, sid)
    assert chain["mode"] == "multi_step" and chain["global_base_url"] == APP


def test_builders_directly():
    login = json_login(5, host="auth.example.com")
    chain = t._build_multi_step_chain(login, ["r"], None, [], APP, None, None, 7)
    assert chain["username"] == "" and chain["password"] == "7"
    assert "username" not in chain["steps"][0]["body"] and chain["steps"][0]["base_url"] == "https://auth.example.com"
    placeholder = t._build_placeholder_chain("", "why")
    assert list(placeholder) == ["mode", "steps", "global_base_url", "username", "password", "notes"]
    assert placeholder["steps"][0]["_explain"] == ["why"]


# ---- accounts ----

def role_login(seq, actor, username, password):
    return json_login(seq, body={"username": username, "password": password}, actor=actor)


def test_detect_accounts_one_session(db):
    sid = record_session(db, [role_login(1, "admin", "root", "a"), business(2), role_login(3, "user", "bob", "b")])
    assert t.detect_accounts(db, sid) == [{"role": "admin", "username": "root", "password": "a"},
                                          {"role": "user", "username": "bob", "password": "b"}]
    only_one = record_session(db, [role_login(1, "admin", "root", "a")])
    assert t.detect_accounts(db, only_one) == []
    assert t.detect_accounts(db, 12345) == []


def test_detect_accounts_form_login_known_by_the_login_page_before_it(db):
    form = make_call(3, "POST", "/submit", request_content_type=FORM, actor="admin",
                     request_body={"username": "root", "password": "a"})
    calls = [make_call(1, "GET", "/sign-in", actor="admin"), business(2, actor="admin"), form,
             role_login(4, "user", "bob", "b")]
    sid = record_session(db, calls)
    assert t.detect_accounts(db, sid) == [{"role": "admin", "username": "root", "password": "a"},
                                          {"role": "user", "username": "bob", "password": "b"}]


def test_detect_accounts_pooled(db):
    a = record_session(db, [role_login(1, "admin", "root", "from-a")])
    b = record_session(db, [role_login(1, "admin", "root", "from-b"), role_login(2, "user", "bob", "b")])
    assert t.detect_accounts_multi(db, [a, b]) == [{"role": "admin", "username": "root", "password": "from-a"},
                                                   {"role": "user", "username": "bob", "password": "b"}]
    assert t.detect_accounts_multi(db, [b, a, b])[0]["password"] == "from-b"
    assert t.detect_accounts_multi(db, [a]) == []


def test_accounts_argument_kinds(tmp_path):
    missing = str(tmp_path / "nothing" / "recordings.db")
    assert t.detect_accounts_multi(missing, []) == []  # the database is not opened
    with pytest.raises(TypeError, match="session_id"):
        t.detect_accounts(missing, "1")
    with pytest.raises(TypeError, match="session_ids"):
        t.detect_accounts_multi(missing, (1,))
    with pytest.raises(TypeError, match="db_path"):
        t.detect_accounts(1, 1)
