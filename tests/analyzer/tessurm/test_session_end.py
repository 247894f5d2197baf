"""Where a logged-in client's session ends is read from the answers
themselves: an endpoint that answered the client with its data answers it
without, in another code or status, whatever its message says (a spelling
or a language no phrase table holds); a logout; an answer that says "not
logged in" in words or by its status (401, 419, 440). An answer right after
an attempt that says the client is not logged in fails that attempt.
Sessions written by the project's own recorder against a loopback back end."""

import pytest

from helpers.login_outputs import check_login, every_output
from helpers.loopback import Reply
from helpers.spring_admin import SHAPES, login_routes, record
from zorvat.analyzer import tessurm as t

RIGHT, WRONG = "Adm1n-right", "adm1n-typo"
USER_INFO = "/api/user/info"
NOTICES = "/api/notice/unread"
LOGOUT = "/api/auth/logout"

# What the polls are answered once the session ended: no phrase of the table
# says "not logged in" in them; only the code or the status and the missing
# data do. Each (HTTP status, body).
ENDED = {
    "请先登陆": (200, {"code": 1, "msg": "请先登陆", "data": None}),
    "German": (200, {"code": 40101, "msg": "Bitte melden Sie sich an", "data": None}),
    "Spanish, a text code": (200, {"code": "E401", "msg": "Sesión caducada, inicie sesión", "data": None}),
    "no code, no data": (200, {"msg": "세션이 만료되었습니다"}),
}


def routes_of(shape, ended):
    s = SHAPES[shape]
    status, body = ENDED[ended]
    if shape == "ruoyi" and "data" in body:
        body = {k: v for k, v in body.items() if k != "data"}

    def logged_in_only(data):
        return lambda req: (Reply.json(s.ok(data)) if req.headers.get("X-Logged-In")
                            else Reply.json(body, status=status))

    routes = login_routes(s, {"admin": RIGHT})
    routes[("GET", USER_INFO)] = logged_in_only({"id": 1, "name": "admin"})
    routes[("GET", NOTICES)] = logged_in_only([{"id": 3}])
    routes[("POST", LOGOUT)] = lambda req: Reply.json(s.ok(None))
    return routes


@pytest.mark.parametrize("shape", ["yudao", "ruoyi"])
@pytest.mark.parametrize("ended", sorted(ENDED))
@pytest.mark.parametrize("polls", [1, 6])
@pytest.mark.parametrize("later", ["same endpoint", "another endpoint", "second login"])
def test_where_the_session_ends_is_read_from_the_answers(tmp_path, capsys, shape, ended, polls, later):
    # A typo, the good login, two application calls, then polls answered as
    # the session's end, however they spell it: the good login is the login,
    # and the polls judge nothing (neither the login nor response_contract).
    db_path = str(tmp_path / "r.db")
    s = SHAPES[shape]

    def session(http, url):
        http.post(url(s.login), json={"username": "admin", "password": RIGHT})
        http.get(url(USER_INFO), headers={"X-Logged-In": "1"})
        http.get(url(NOTICES), headers={"X-Logged-In": "1"})
        http.get(url(USER_INFO))
        for _ in range(polls):
            # Once an endpoint showed the session's end, the same answer on
            # another endpoint ends it too.
            http.get(url(NOTICES if later == "another endpoint" else USER_INFO))

    def script(http, url):
        http.post(url(s.login), json={"username": "admin", "password": WRONG})
        session(http, url)
        if later == "second login":
            session(http, url)

    sid = record(db_path, routes_of(shape, ended), script)
    chain, outs = every_output(capsys, tmp_path, db_path, sid)
    check_login(chain, outs, path=s.login, username="admin", password=RIGHT, wrong=WRONG,
                success={"type": "business_code", "code_path": "code",
                         "success_value": 0 if shape == "yudao" else 200})


# The next call's answer that says the client is not logged in.
NEXT = {
    "账号未登录": (200, {"code": 401, "msg": "账号未登录", "data": None}),
    "HTTP 401": (401, {"error": "unauthorized"}),
    "HTTP 419": (419, {"message": "Page Expired"}),
    "HTTP 440": (440, {"message": "Login Time-out"}),
    "login required": (200, {"code": 9, "msg": "Login required", "data": None}),
}


@pytest.mark.parametrize("shape", ["yudao", "ruoyi"])
@pytest.mark.parametrize("next_answer", sorted(NEXT))
def test_an_attempt_whose_next_call_is_answered_not_logged_in_failed(tmp_path, capsys, shape, next_answer):
    # The only login answered 200 with a failing business code; the session
    # holds no answer that tells the success value but the next call's "not
    # logged in": the login failed, and every output says so.
    db_path = str(tmp_path / "r.db")
    s = SHAPES[shape]
    status, body = NEXT[next_answer]
    routes = login_routes(s, {"admin": RIGHT})
    routes[("GET", USER_INFO)] = lambda req: Reply.json(body, status=status)

    def script(http, url):
        http.post(url(s.login), json={"username": "admin", "password": WRONG})
        http.get(url(USER_INFO))

    sid = record(db_path, routes, script)
    chain, outs = every_output(capsys, tmp_path, db_path, sid)
    call = chain["steps"][0]["call_id"] + 1
    check_login(chain, outs, path=s.login, username="admin", password=WRONG,
                failure=f"HTTP 200, the next call (call {call}) was answered as not logged in: {s.failed['msg']}")


def test_a_logout_ends_the_session_where_nothing_else_does(tmp_path, capsys):
    # After the logout the front end polls an endpoint it never called while
    # logged in, answered with a code and words no rule reads as "not logged
    # in": only the logout says the session ended, so the polls judge nothing.
    db_path = str(tmp_path / "r.db")
    s = SHAPES["yudao"]
    routes = login_routes(s, {"admin": RIGHT})
    routes[("GET", USER_INFO)] = lambda req: Reply.json(s.ok({"id": 1}))
    routes[("POST", LOGOUT)] = lambda req: Reply.json(s.ok(None))
    routes[("GET", NOTICES)] = lambda req: Reply.json({"code": 7, "msg": "Bitte anmelden", "data": None})

    def script(http, url):
        http.post(url(s.login), json={"username": "admin", "password": RIGHT})
        for _ in range(2):
            http.get(url(USER_INFO))
        http.post(url(LOGOUT))
        for _ in range(8):
            http.get(url(NOTICES))

    sid = record(db_path, routes, script)
    chain, outs = every_output(capsys, tmp_path, db_path, sid)
    check_login(chain, outs, path=s.login, username="admin", password=RIGHT,
                success={"type": "business_code", "code_path": "code", "success_value": 0})


@pytest.mark.parametrize("next_answer", ["HTTP 419", "HTTP 440", "账号未登录"])
def test_each_role_takes_the_account_of_its_login_the_next_call_did_not_refuse(tmp_path, next_answer):
    # Two roles; each first tries a wrong password, answered 200 with a code
    # of the session's own success value (no contract tells it failed), and
    # only the next call says "not logged in": each role's account is its
    # good login's.
    db_path = str(tmp_path / "r.db")
    s = SHAPES["yudao"]
    status, body = NEXT[next_answer]
    passwords = {"admin": RIGHT, "clerk": "Cl3rk-right"}
    routes = login_routes(s, passwords)
    # A wrong password is answered like a good one but hands out nothing.
    routes[("POST", s.login)] = lambda req: Reply.json(
        s.ok({"userId": 1}) if b"typo" in req.body else s.good("t-" + "9" * 20))
    routes[("GET", USER_INFO)] = lambda req: (Reply.json(s.ok({"id": 1})) if req.headers.get("X-Logged-In")
                                              else Reply.json(body, status=status))

    def script(http, url):
        for role, password in passwords.items():
            http[role].post(url(s.login), json={"username": role, "password": "typo-" + role})
            http[role].get(url(USER_INFO))
            http[role].post(url(s.login), json={"username": role, "password": password})
            for _ in range(2):
                http[role].get(url(USER_INFO), headers={"X-Logged-In": "1"})

    sid = record(db_path, routes, script, roles=tuple(passwords))
    assert t.detect_accounts(db_path, sid) == [
        {"role": "admin", "username": "admin", "password": RIGHT},
        {"role": "clerk", "username": "clerk", "password": "Cl3rk-right"}]
