"""The response contract that judges the logins (and env.yaml's
response_contract) is read from what a logged-in client was answered: after
the login that let it in, up to a logout or the first "not logged in" answer.
Front ends keep polling after a logout or when the session expires; those
polls judge nothing, however many they are and whether a failed attempt came
before the good login. Sessions written by the project's own recorder."""

import pytest

from helpers.login_outputs import check_login, every_output
from helpers.loopback import Reply
from helpers.spring_admin import SHAPES, login_routes, record

RIGHT, WRONG = "Adm1n-right", "adm1n-typo"
USER_INFO = "/api/user/info"
LOGOUT = "/api/auth/logout"

# How back ends answer a client that is no longer logged in, HTTP 200 each.
NOT_LOGGED_IN = {
    "code 401": {"code": 401, "msg": "请求访问：/getInfo，认证失败，无法访问系统资源", "data": None},
    "log in again": {"code": 500, "message": "Token失效，请重新登录!", "success": False, "result": None},
    "session expired": {"code": 10010, "msg": "Session expired, please log in again", "data": None},
}


def routes_of(shape, poll):
    s = SHAPES[shape]
    routes = login_routes(s, {"admin": RIGHT})
    routes[("GET", USER_INFO)] = lambda req: Reply.json(
        s.ok({"id": 1}) if req.headers.get("X-Logged-In") else NOT_LOGGED_IN[poll])
    routes[("POST", LOGOUT)] = lambda req: Reply.json(s.ok(None))
    return routes


@pytest.mark.parametrize("shape, poll", [("yudao", "code 401"), ("ruoyi", "log in again"),
                                         ("yudao", "session expired")])
@pytest.mark.parametrize("end", ["logout", "expiry", "second login"])
@pytest.mark.parametrize("polls", [1, 2, 5, 12])
@pytest.mark.parametrize("typo_first", [False, True])
def test_answers_after_the_session_ended_judge_no_login(tmp_path, capsys, shape, poll, end, polls, typo_first):
    db_path = str(tmp_path / "r.db")
    s = SHAPES[shape]

    def session(http, url):
        http.post(url(s.login), json={"username": "admin", "password": RIGHT})
        for _ in range(2):
            http.get(url(USER_INFO), headers={"X-Logged-In": "1"})
        if end != "expiry":
            http.post(url(LOGOUT))
        for _ in range(polls):
            http.get(url(USER_INFO))

    def script(http, url):
        if typo_first:
            http.post(url(s.login), json={"username": "admin", "password": WRONG})
        session(http, url)
        if end == "second login":
            session(http, url)

    sid = record(db_path, routes_of(shape, poll), script)
    chain, outs = every_output(capsys, tmp_path, db_path, sid)
    check_login(chain, outs, path=s.login, username="admin", password=RIGHT, wrong=WRONG,
                success={"type": "business_code", "code_path": "code",
                         "success_value": 0 if shape == "yudao" else 200})
