"""Which of the recorded logins is the login: an account-writing call never,
a successful one before a failed attempt, and the session's bearer seen before
or after; a recording whose only login failed says so in every output."""

import json

import pytest

from helpers.commands import run_cli
from helpers.login_calls import business, json_login, record_session
from zorvat.analyzer import tessurm as t

TOKEN = "eyJhbGciOiJIUzI1NiJ9.YWRtaW4.9f8e7d6c5b4a"
OTHER = "eyJhbGciOiJIUzI1NiJ9.b3RoZXI.1a2b3c4d5e6f"
BEARER = {"Authorization": f"Bearer {TOKEN}"}
LOGIN = "/api/login"
GOOD = {"username": "alice", "password": "right-pass"}
BAD = {"username": "alice", "password": "wrong-pass"}


@pytest.fixture
def db(tmp_path):
    return str(tmp_path / "recordings.db")


def login(seq, body=GOOD, path=LOGIN, **fields):
    return json_login(seq, path, body=body, **fields)


def failed(seq, status=401, message="Bad credentials", **fields):
    return login(seq, body=BAD, status_code=status, response_body={"code": status, "message": message}, **fields)


def chosen(db, sid):
    chain = t.detect_login_chain(db, sid)
    step = chain["steps"][0] if chain["steps"] else {}
    return step.get("path"), chain["password"], chain.get("recorded_failure")


@pytest.mark.parametrize("path", [
    "/users/signup", "/api/signup", "/api/sign-up", "/api/sign_up", "/api/signUp", "/api/join", "/api/invite",
    "/api/reset-password", "/api/users", "/api/accounts",
])
def test_an_account_writing_call_before_the_login_is_never_the_login(db, path):
    # A new user's recording: the sign-up (answered 200, a token handed out)
    # comes first and holds a username and a password too.
    sid = record_session(db, [
        login(1, body={"username": "newbie", "password": "new-pass", "email": "n@example.com"}, path=path),
        login(2),
    ])
    assert chosen(db, sid) == (LOGIN, "right-pass", None)
    assert t.detect_accounts(db, sid) == []


@pytest.mark.parametrize("calls, password", [
    # a 401 attempt before the good login
    ([failed(1), login(2)], "right-pass"),
    # two failures and a good login, other paths between
    ([failed(1, 400), business(2), failed(3, 403), login(4), business(5)], "right-pass"),
    # both answered 200: the one whose token later calls send
    ([login(1, body=BAD, response_body={"code": 1001, "data": {"accessToken": OTHER}}),
      login(2, response_body={"code": 0, "data": {"accessToken": TOKEN}}),
      business(3, headers=BEARER)], "right-pass"),
    # ... and a cookie later calls send
    ([login(1, body=BAD, response_headers={"Set-Cookie": "SID=0a1b2c3d4e5f6a7b8c9d; Path=/"}),
      login(2, response_headers={"Set-Cookie": "SID=9f8e7d6c5b4a39281706; Path=/; HttpOnly"}),
      business(3, headers={"Cookie": "SID=9f8e7d6c5b4a39281706; lang=zh"})], "right-pass"),
    # nothing tells two successes apart: the first stays the login
    ([login(1), login(2, body=BAD)], "right-pass"),
    # a cookie deleted hands nothing out, whatever its name and value (Shiro clears its
    # remember-me cookie on every login): the one that sets a session cookie does
    *[([login(1, body=BAD, response_headers={"Set-Cookie": deleted}, response_body={"code": 0, "msg": "ok"}),
        login(2, response_headers={"Set-Cookie": "JSESSIONID=8F3A2B4C5D6E7F80; Path=/; HttpOnly"},
              response_body={"code": 0, "msg": "ok"})], "right-pass")
      for deleted in ("rememberMe=deleteMe; Path=/; Max-Age=0; Expires=Thu, 01-Jan-1970 00:00:10 GMT",
                      "remember-me=x; Max-Age=-1", "token=gone; Expires=Thu, 01 Jan 1970 00:00:00 GMT")],
])
def test_a_successful_login_is_chosen_over_failed_attempts(db, calls, password):
    sid = record_session(db, calls)
    assert chosen(db, sid) == (LOGIN, password, None)


def test_the_common_headers_and_csrf_step_follow_the_chosen_login(db):
    tenant = {"tenant-id": "7"}
    sid = record_session(db, [
        failed(1),
        business(2, "/api/csrf", response_body={"csrfToken": "tok-1"}),
        business(3, headers={"tenant-id": "1"}),
        login(4),
        business(5, "/api/csrf", response_body={"csrfToken": "tok-2"}),
        business(6, headers=tenant), business(7, headers=tenant),
    ])
    chain = t.detect_login_chain(db, sid)
    assert [(s["name"], s["call_id"]) for s in chain["steps"]] == [("login", 4), ("csrf", 5)]
    assert chain["common_headers"] == tenant


def test_each_role_takes_the_account_of_its_successful_login(db):
    sid = record_session(db, [
        failed(1, actor="admin"),
        login(2, body={"username": "admin", "password": "admin-ok"}, actor="admin"),
        login(3, body={"username": "bob", "password": "bob-ok"}, actor="user"),
        failed(4, actor="user"),
    ])
    assert t.detect_accounts(db, sid) == [{"role": "admin", "username": "admin", "password": "admin-ok"},
                                          {"role": "user", "username": "bob", "password": "bob-ok"}]


def test_the_only_login_that_failed_is_written_and_said_in_every_output(db, tmp_path, capsys):
    sid = record_session(db, [business(1, "/api/config"),
                              failed(2, 400, "E-mail is not verified"),
                              business(3, "/api/public/news")])
    path, password, failure = chosen(db, sid)
    assert (path, password) == (LOGIN, "wrong-pass")
    assert failure == {"call_id": 2, "status_code": 400, "reason": "HTTP 400: E-mail is not verified"}
    warning = ("Warning: the recorded login failed (call 2, POST /api/login: HTTP 400: E-mail is not verified). "
               "The login chain is modelled on it: check its credentials before the tests run.")

    status, out, err = run_cli(capsys, "detect-login", "-s", str(sid), "--db", db)
    assert (status, out, err) == (0, "", warning + "\n")

    status, out, err = run_cli(capsys, "detect-login", "-s", str(sid), "--db", db, "--json")
    shown = json.loads(out)
    assert list(shown)[-2:] == ["common_headers", "recorded_failure"]
    assert shown["recorded_failure"] == failure and err == warning + "\n"

    status, out, err = run_cli(capsys, "detect-login", "-s", str(sid), "--db", db, "--explain")
    assert err.splitlines().count(warning) == 1 and "Step [login] POST (global)/api/login" in err

    env = tmp_path / "env.yaml"
    status, out, err = run_cli(capsys, "detect-login", "-s", str(sid), "--db", db, "--write-env", str(env))
    assert "  # WARNING: 录制里的登录调用失败了（HTTP 400），账号密码可能不对，请核对后再跑测试" in env.read_text("utf-8")
    assert err == f"{warning}\nenv.yaml written to: {env}\n"

    generated = tmp_path / "generated" / "env.yaml"
    status, out, err = run_cli(capsys, "analyze", "convert", "--db", db, "-s", str(sid), "--call-id", "2",
                                       "--gen-env", str(generated))
    assert (status, out, err) == (0, f"env.yaml written to: {generated}\n", warning + "\n")
    assert "# WARNING: 录制里的登录调用失败了（HTTP 400）" in generated.read_text("utf-8")


def test_a_successful_login_keeps_its_outputs_as_they_were(db, tmp_path, capsys):
    sid = record_session(db, [failed(1), login(2)])
    chain = t.detect_login_chain(db, sid)
    assert list(chain) == ["mode", "steps", "global_base_url", "username", "password", "notes", "common_headers"]
    assert run_cli(capsys, "detect-login", "-s", str(sid), "--db", db) == (0, "", "")
    assert "WARNING" not in t.render_auth_block(chain)
    env = tmp_path / "env.yaml"
    assert run_cli(capsys, "analyze", "convert", "--db", db, "-s", str(sid), "--call-id", "2", "--gen-env",
                   str(env)) == (
        0, f"env.yaml written to: {env}\n", "")


@pytest.mark.parametrize("bearer_elsewhere", ["after", "before"])
def test_a_bearer_another_call_sent_is_the_sessions_before_or_after(db, bearer_elsewhere):
    # Recorded after the login: the first call creates a member with a username,
    # a password and the session's bearer; the calls answered 200 carry it too.
    create = json_login(2, "/api/v1/members/new", body={"username": "zhangsan", "password": "Init@123"},
                        request_headers=BEARER, response_body={"code": 0, "data": 12})
    others = [business(1 if bearer_elsewhere == "before" else 3, headers=BEARER)]
    sid = record_session(db, sorted([create, *others], key=lambda c: c["seq"]))
    chain = t.detect_login_chain(db, sid)
    assert (chain["mode"], chain["steps"]) == ("unknown", [])
    assert [c["skip_reason"] for c in chain["diagnostics"]["candidate_login_calls"]] == [
        "carries the session's bearer Authorization: sent by a client already logged in"]
    # the recording of the report: the create call is POST /api/v1/users
    users = record_session(db, [dict(create, path="/api/v1/users", seq=1), business(2, headers=BEARER)])
    assert t.detect_login_chain(db, users)["mode"] == "unknown"
    admin = dict(create, actor="admin")
    assert t.detect_accounts(db, record_session(db, [admin, others[0], login(4, actor="user"),
                                                     login(5, body={"username": "o", "password": "p"},
                                                           actor="ops")])) == [
        {"role": "user", "username": "alice", "password": "right-pass"},
        {"role": "ops", "username": "o", "password": "p"}]


@pytest.mark.parametrize("later_status, found", [
    (200, False),   # the bearer worked: the session's
    (401, True),    # refused: a stale bearer proves nothing
])
def test_a_bearer_only_counts_when_another_call_was_answered_with_it(db, later_status, found):
    sid = record_session(db, [
        json_login(1, "/api/session/new", request_headers=BEARER),
        business(2, headers=BEARER, status_code=later_status),
    ])
    assert (t.detect_login_chain(db, sid)["mode"] == "multi_step") == found


def test_masked_bearers_compare_as_nothing(db):
    # The recorder stores Authorization as "***": nothing tells whose it is, so
    # the call stays a login candidate (and a success is still preferred).
    masked = {"Authorization": "***"}
    sid = record_session(db, [failed(1, request_headers=masked), login(2, request_headers=masked),
                              business(3, headers=masked)])
    assert chosen(db, sid) == (LOGIN, "right-pass", None)


def test_candidates_followed_at_once_are_bounded(db):
    # A load test of the login: every attempt fails but the last; the first
    # attempts are followed, the good login after them too once they are beaten.
    calls = [failed(n) for n in range(1, 40)] + [login(40)]
    sid = record_session(db, calls)
    assert chosen(db, sid)[:2] == (LOGIN, "right-pass")
