"""Which calls may be the login: a call sent by a client already logged in, or
one that writes a resource, is none, however its body looks."""

import pytest

from helpers.login_calls import business, json_login, make_call, record_session
from zorvat.analyzer import tessurm as t

TOKEN = "eyJhbGciOiJIUzI1NiJ9.YWRtaW4.9f8e7d6c5b4a"
BEARER = {"Authorization": f"Bearer {TOKEN}"}
NEW_USER = {"username": "zhangsan", "password": "Init@123", "nickname": "张三"}


@pytest.fixture
def db(tmp_path):
    return str(tmp_path / "recordings.db")


def candidates(chain):
    return [(c["path"], c["skip_reason"]) for c in chain["diagnostics"]["candidate_login_calls"]]


def test_an_admin_session_recorded_after_login_has_no_login(db):
    # Recorded after the login: every call carries the bearer, two of them
    # create users with a username and a password.
    sid = record_session(db, [
        business(1, headers=BEARER, response_body={"code": 0, "data": {"list": []}}),
        json_login(2, "/admin-api/system/user/create", body=NEW_USER, request_headers=BEARER,
                   response_body={"code": 0, "data": 101}),
        json_login(3, "/api/v1/users", body=NEW_USER, request_headers=BEARER, response_body={"id": 102}),
    ])
    chain = t.detect_login_chain(db, sid)
    assert (chain["mode"], chain["steps"], chain["username"], chain["password"]) == ("unknown", [], "", "")
    assert candidates(chain) == [
        ("/admin-api/system/user/create",
         "path ends in the write action `create`: a call that writes a resource, not a login"),
        ("/api/v1/users", "carries the session's bearer Authorization: sent by a client already logged in"),
    ]
    forced = t.detect_login_chain(db, sid, auth_mode="multi_step")
    assert forced["steps"][0]["path"] == "__TODO_LOGIN_PATH__"


@pytest.mark.parametrize("path, login", [
    ("/admin-api/system/user/create", False),
    ("/api/users/createUser", False),
    ("/api/user/batch-delete", False),
    ("/api/user/update-password", False),
    ("/api/member/auth/register", False),
    ("/api/user/save/12345", False),         # the id after the action is no word
    # account-writing calls hold a username and a password too
    ("/users/signup", False),
    ("/api/sign-up", False),
    ("/api/sign_up", False),
    ("/api/auth/signUp", False),
    ("/api/team/join", False),
    ("/api/org/invite", False),
    ("/api/user/reset-password", False),
    ("/api/users", False),                   # a POST to a collection of accounts creates one
    ("/api/accounts/", False),
    ("/api/users/login", True),              # a path that names a login stays one
    ("/api/users/sign-in", True),
    ("/api/signup-or-login", True),
    ("/api/user", True),                     # nothing says so: the body decides
    ("/admin-api/system/auth/login", True),
    ("/api/auth/login-or-register", True),   # a login that also registers
    ("/api/account/address", True),          # "add" only as a whole word
])
def test_a_path_ending_in_a_write_action_is_no_login(db, path, login):
    sid = record_session(db, [json_login(1, path)])
    assert (t.detect_login_chain(db, sid)["mode"] == "multi_step") == login


@pytest.mark.parametrize("before, login_headers, found", [
    # the bearer the session was answered with: the client is logged in
    ([business(1, headers=BEARER)], BEARER, False),
    # a token an earlier response handed out, sent under another header
    ([business(1, response_body={"code": 0, "data": {"accessToken": TOKEN}})], {"X-Access-Token": TOKEN}, False),
    # before a login, browsers send placeholders, stale tokens and masks: still the login
    ([business(1, headers={"Authorization": "Bearer null"})], {"Authorization": "Bearer undefined"}, True),
    ([business(1, headers=BEARER, status_code=401)], BEARER, True),
    ([business(1, headers={"Authorization": "***"})], {"Authorization": "***"}, True),
    ([business(1, headers={"Cookie": f"sid={TOKEN}"}, response_headers={"Set-Cookie": f"sid={TOKEN}"})],
     {"Cookie": f"sid={TOKEN}"}, True),
])
def test_a_call_carrying_the_sessions_credential_is_no_login(db, before, login_headers, found):
    sid = record_session(db, [*before, json_login(2, "/api/session/new", request_headers=login_headers)])
    chain = t.detect_login_chain(db, sid)
    assert (chain["mode"] == "multi_step") == found
    if found:
        assert chain["steps"][0]["path"] == "/api/session/new"


def test_a_login_after_the_set_aside_calls_is_found(db):
    sid = record_session(db, [
        json_login(1, "/admin-api/system/user/create", body=NEW_USER),
        json_login(2),
        json_login(3, "/api/v1/users", body=NEW_USER, request_headers=BEARER),
    ])
    chain = t.detect_login_chain(db, sid)
    assert chain["steps"][0]["path"] == "/admin-api/system/auth/login"
    assert (chain["username"], chain["password"]) == ("admin", "admin123")


def test_an_admins_create_user_call_gives_no_account(db):
    create = json_login(2, "/admin-api/system/user/create", body=NEW_USER, actor="admin")
    sid = record_session(db, [
        business(1, headers=BEARER, actor="admin"),
        create,
        json_login(3, "/api/v1/users", body=NEW_USER, request_headers=BEARER, actor="admin"),
        json_login(4, body={"username": "audit", "password": "a1"}, actor="auditor"),
        json_login(5, body={"username": "bob", "password": "b1"}, actor="user"),
    ])
    expected = [{"role": "auditor", "username": "audit", "password": "a1"},
                {"role": "user", "username": "bob", "password": "b1"}]
    assert t.detect_accounts(db, sid) == expected
    assert t.detect_accounts_multi(db, [sid, sid]) == expected
    calls = [business(1, headers=BEARER, actor="admin"), make_call(3, "POST", "/api/v1/users", actor="admin",
                                                                  request_content_type="application/json",
                                                                  request_body=NEW_USER, request_headers=BEARER)]
    assert t._collect_actor_accounts(calls + [json_login(4, body={"username": "u", "password": "p"}, actor="user"),
                                              json_login(5, body={"username": "v", "password": "q"}, actor="ops")]) == [
        {"role": "user", "username": "u", "password": "p"}, {"role": "ops", "username": "v", "password": "q"}]
