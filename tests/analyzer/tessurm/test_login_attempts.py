"""The login attempt against the rest of a session, on sessions recorded by the
project's own recorder against a loopback back end: a call that sends no
credential never beats a recognised login attempt, failed or not; the answers
a client got before its first login attempt ("not logged in" polls) judge no
login, in the chain nor in env.yaml's response_contract; a session id
rewritten into a path (`;jsessionid=`) is no part of the chain's steps and is
masked wherever the chain shows a recorded path."""

import json
import urllib.parse

import pytest
import yaml

from helpers.commands import run_cli
from helpers.loopback import Reply
from helpers.spring_admin import SHAPES, TOKEN, record
from zorvat.analyzer import brennic
from zorvat.analyzer import tessurm as t

RIGHT, WRONG = "Adm1n-right", "adm1n-typo"
PAGE = "/login"
FOLDERS = "/api/folder/list"
LOGIN_LOG = "/admin-api/system/login-log/page"  # a listing: its path names a login
MOVE = "/api/folder/move"                       # answered with a redirect
USER_INFO = "/api/user/info"
NOT_LOGGED_IN = {"code": 401, "msg": "未登录", "data": None}
FAILED = {"code": 1002000000, "msg": "登录失败，账号密码不正确", "data": None}


def login_page(req):
    return Reply.text("<html><form action='/login'><input name='username'></form></html>", "text/html")


def app_routes(shape, login_path, fail_by="business", ok=None):
    """The login (right password: a token; wrong: a failing business code, or
    HTTP 401 `fail_by` "http") and the application's calls, answered `ok`."""
    ok = ok or shape.ok

    def login(req):
        if req.body.startswith(b"{"):
            body = json.loads(req.body)
        else:
            body = {k: v[0] for k, v in urllib.parse.parse_qs(req.body.decode()).items()}
        if body.get("password") == RIGHT:
            return Reply.json(shape.good(TOKEN))
        return Reply.json(FAILED, status=401 if fail_by == "http" else 200)

    return {
        ("GET", PAGE): login_page,
        ("POST", login_path): login,
        ("POST", FOLDERS): lambda req: Reply.json(ok([{"id": 7, "name": "docs"}])),
        ("POST", LOGIN_LOG): lambda req: Reply.json(ok({"list": [], "total": 0})),
        ("POST", MOVE): lambda req: Reply(302, [("Location", FOLDERS), ("Content-Length", "0")]),
        ("GET", FOLDERS): lambda req: Reply.json(ok([])),
        ("GET", USER_INFO): lambda req: Reply.json(ok({"id": 1, "name": "admin"})),
    }


def send_login(http, url, path, form, password):
    body = {"username": "admin", "password": password}
    return http.post(url(path), data=body) if form else http.post(url(path), json=body)


# The application's calls that a loose login hint admits, none of which sends
# a credential: form posts after a login page, a JSON listing whose path names
# a login, a form post answered with a redirect.
APP_CALLS = {
    "form": lambda http, url, n: http.post(url(FOLDERS), data={"folderId": n, "sort": "name"}),
    "json": lambda http, url, n: http.post(url(FOLDERS), json={"folderId": n, "sort": "name"}),
    "json to a login-like path": lambda http, url, n: http.post(url(LOGIN_LOG), json={"pageNo": n, "pageSize": 10}),
    "form answered with a redirect": lambda http, url, n: http.post(url(MOVE), data={"folderId": n, "to": 2}),
}


@pytest.mark.parametrize("app", sorted(APP_CALLS))
@pytest.mark.parametrize("form, fail_by, calls, where", [
    (True, "business", 2, "after"),
    (False, "business", 8, "after"),
    (True, "business", 5, "around"),
    (False, "http", 3, "after"),
    (True, "http", 8, "around"),
])
def test_a_call_that_sends_no_credential_never_beats_a_failed_login_attempt(tmp_path, app, form, fail_by, calls, where):
    db_path = str(tmp_path / "r.db")
    s = SHAPES["yudao"]
    path = "/login" if form else "/api/auth/login"

    def script(http, url):
        # "around": all but one of the application's calls before the attempt.
        before = calls - 1 if where == "around" else 0
        http.get(url(PAGE))
        for n in range(before):
            APP_CALLS[app](http, url, n)
        send_login(http, url, path, form, WRONG)
        for n in range(before, calls):
            APP_CALLS[app](http, url, n)

    sid = record(db_path, app_routes(s, path, fail_by), script)
    chain = t.detect_login_chain(db_path, sid)
    step = chain["steps"][0]
    assert (step["method"], step["path"], chain["username"], chain["password"]) == ("POST", path, "admin", WRONG)
    assert step["body_type"] == ("form" if form else "json")
    failure = chain["recorded_failure"]
    assert (failure["call_id"], failure["status_code"]) == (step["call_id"], 401 if fail_by == "http" else 200)
    assert failure.get("business_code") == (None if fail_by == "http" else FAILED["code"])


@pytest.fixture
def failed_form_login_then_app(tmp_path):
    db_path = str(tmp_path / "r.db")

    def script(http, url):
        http.get(url(PAGE))
        send_login(http, url, "/login", True, WRONG)
        for n in range(4):
            APP_CALLS["form"](http, url, n)

    return db_path, record(db_path, app_routes(SHAPES["ruoyi"], "/login"), script)


def test_the_only_failed_attempt_is_said_in_every_output_over_the_application_calls(
        failed_form_login_then_app, tmp_path, capsys):
    db_path, sid = failed_form_login_then_app
    chain = t.detect_login_chain(db_path, sid)
    warning = (f"Warning: the recorded login failed (call {chain['steps'][0]['call_id']}, POST /login: "
               "HTTP 200, business code 1002000000: 登录失败，账号密码不正确). "
               "The login chain is modelled on it: check its credentials before the tests run.")
    args = ("detect-login", "-s", str(sid), "--db", db_path)
    status, out, err = run_cli(capsys, *args, "--json")
    assert status == 0 and err == warning + "\n"
    assert json.loads(out)["recorded_failure"]["business_code"] == FAILED["code"]

    comment = "  # WARNING: 录制里的登录调用失败了（HTTP 200，业务码 1002000000），账号密码可能不对，请核对后再跑测试"
    generated = tmp_path / "gen" / "env.yaml"
    status, out, err = run_cli(capsys, "analyze", "convert", "--db", db_path, "-s", str(sid),
                               "--call-id", str(chain["steps"][0]["call_id"]), "--gen-env", str(generated))
    assert (status, err) == (0, warning + "\n")
    text = generated.read_text("utf-8")
    assert comment in text.splitlines()
    auth = yaml.safe_load(text)["auth"]
    assert auth["steps"][0]["path"] == "/login" and auth["steps"][0]["body"]["password"] == WRONG
    # The application's own answers set the success value, not the attempt's.
    assert yaml.safe_load(text)["response_contract"]["success"]["success_value"] == 200


def test_a_login_attempt_after_many_calls_recognised_by_their_login_page_is_still_followed(tmp_path):
    # More calls admitted by the login page than candidates are followed at
    # once: the good login that comes after them is still taken.
    db_path = str(tmp_path / "r.db")
    s = SHAPES["yudao"]
    fresh = {"n": 0}

    def folders(req):
        # Each answer hands out a new credential-like value, so none of these
        # calls is beaten by an earlier one of its kind.
        fresh["n"] += 1
        return Reply.json(s.ok({"sessionKey": f"k{fresh['n']:02d}9f8a7b6c5d4e3f2a1"}))

    routes = app_routes(s, "/login")
    routes[("POST", FOLDERS)] = folders

    def script(http, url):
        http.get(url(PAGE))
        for n in range(12):
            APP_CALLS["form"](http, url, n)
        send_login(http, url, "/login", True, RIGHT)
        http.get(url(USER_INFO))

    sid = record(db_path, routes, script)
    chain = t.detect_login_chain(db_path, sid)
    assert (chain["steps"][0]["path"], chain["password"]) == ("/login", RIGHT)
    assert "recorded_failure" not in chain


# ---- "not logged in" answers before the login ------------------------------------

@pytest.mark.parametrize("shape", ["yudao", "ruoyi"])  # success code 0 and 200
@pytest.mark.parametrize("polls, after", [(1, 1), (3, 4), (6, 2), (10, 3), (10, 1)])
@pytest.mark.parametrize("attempt", [
    None,                       # the good login alone
    "failed first",             # a failed attempt, then the polls, then the good login
    "failed after the polls",   # the polls, a failed attempt, the good login
    "failed like the polls",    # failed first, answered with the polls' own code
])
def test_not_logged_in_answers_before_the_login_do_not_judge_it(tmp_path, shape, polls, after, attempt):
    db_path = str(tmp_path / "r.db")
    s = SHAPES[shape]
    routes = app_routes(s, s.login)
    routes[("GET", USER_INFO)] = lambda req: Reply.json(
        s.ok({"id": 1}) if req.headers.get("X-Logged-In") else NOT_LOGGED_IN)
    if attempt == "failed like the polls":
        failed_answer = {"code": 401, "msg": "用户名或密码错误", "data": None}
        right = routes[("POST", s.login)]
        routes[("POST", s.login)] = lambda req: right(req) if RIGHT.encode() in req.body else Reply.json(failed_answer)

    def script(http, url):
        if attempt in ("failed first", "failed like the polls"):
            send_login(http, url, s.login, False, WRONG)
        for _ in range(polls):
            http.get(url(USER_INFO))
        if attempt == "failed after the polls":
            send_login(http, url, s.login, False, WRONG)
        send_login(http, url, s.login, False, RIGHT)
        for n in range(after):
            http.get(url(USER_INFO), headers={"X-Logged-In": "1"})

    sid = record(db_path, routes, script)
    chain = t.detect_login_chain(db_path, sid)
    assert (chain["steps"][0]["path"], chain["password"]) == (s.login, RIGHT)
    assert "recorded_failure" not in chain

    env = tmp_path / "env.yaml"
    brennic.generate_env_yaml(db_path, sid, output_path=str(env))
    success = yaml.safe_load(env.read_text("utf-8"))["response_contract"]["success"]
    assert success == {"type": "business_code", "code_path": "code", "success_value": 0 if shape == "yudao" else 200}


def test_not_logged_in_answers_after_a_last_failed_attempt_leave_the_good_login_alone(tmp_path):
    # The recording ends logged out: a typo at a second login, and the front
    # end's polls answered "not logged in" after it.
    db_path = str(tmp_path / "r.db")
    s = SHAPES["yudao"]
    routes = app_routes(s, s.login)
    routes[("GET", USER_INFO)] = lambda req: Reply.json(
        s.ok({"id": 1}) if req.headers.get("X-Logged-In") else NOT_LOGGED_IN)

    def script(http, url):
        send_login(http, url, s.login, False, RIGHT)
        for _ in range(5):
            http.get(url(USER_INFO), headers={"X-Logged-In": "1"})
        send_login(http, url, s.login, False, WRONG)
        for _ in range(3):
            http.get(url(USER_INFO))

    sid = record(db_path, routes, script)
    chain = t.detect_login_chain(db_path, sid)
    assert chain["password"] == RIGHT and "recorded_failure" not in chain


def test_each_role_takes_its_account_over_not_logged_in_answers_before_its_login(tmp_path):
    db_path = str(tmp_path / "r.db")
    s = SHAPES["ruoyi"]
    routes = app_routes(s, s.login)
    passwords = {"admin": RIGHT, "bob": "bob-ok"}

    def login(req):
        body = json.loads(req.body)
        return Reply.json(s.good(TOKEN) if passwords.get(body["username"]) == body["password"] else FAILED)

    routes[("POST", s.login)] = login
    routes[("GET", USER_INFO)] = lambda req: Reply.json(
        s.ok({"id": 1}) if req.headers.get("X-Logged-In") else NOT_LOGGED_IN)

    def script(http, url):
        for _ in range(6):
            http["admin"].get(url(USER_INFO))
        http["admin"].post(url(s.login), json={"username": "admin", "password": WRONG})
        http["admin"].post(url(s.login), json={"username": "admin", "password": RIGHT})
        for _ in range(6):
            http["user"].get(url(USER_INFO))
        http["user"].post(url(s.login), json={"username": "bob", "password": "bob-ok"})
        http["user"].get(url(USER_INFO), headers={"X-Logged-In": "1"})

    sid = record(db_path, routes, script, roles=("admin", "user"))
    assert t.detect_accounts(db_path, sid) == [
        {"role": "admin", "username": "admin", "password": RIGHT},
        {"role": "user", "username": "bob", "password": "bob-ok"}]


# ---- a session id rewritten into a path ----------------------------------------

JSESSIONID = "8F3A9C2B7D1E4F60A5B3C8D9E2F1A7B4"
REWRITTEN = f"/api;jsessionid={JSESSIONID}"


@pytest.fixture(params=["form", "json"])
def rewritten_session(request, tmp_path):
    """A servlet back end that rewrites its session id into the URLs: the
    login page, the login and the CSRF call all carry it."""
    db_path = str(tmp_path / "r.db")
    s = SHAPES["yudao"]
    form = request.param == "form"
    login_path = f"{REWRITTEN}/login/submit"
    routes = app_routes(s, login_path)
    routes[("GET", f"/login;jsessionid={JSESSIONID}/page")] = login_page
    routes[("GET", f"{REWRITTEN}/csrf")] = lambda req: Reply.json(s.ok({"csrfToken": "c5f1e2d3a4b5"}))

    def script(http, url):
        http.get(url(f"/login;jsessionid={JSESSIONID}/page"))
        send_login(http, url, login_path, form, RIGHT)
        http.get(url(f"{REWRITTEN}/csrf"))
        http.post(url(FOLDERS), json={"folderId": 1}, headers={"X-CSRF-Token": "c5f1e2d3a4b5"})

    return db_path, record(db_path, routes, script), form


def test_a_rewritten_session_id_is_no_part_of_the_chains_steps(rewritten_session, tmp_path, capsys):
    db_path, sid, form = rewritten_session
    chain = t.detect_login_chain(db_path, sid)
    assert [(st["name"], st["path"]) for st in chain["steps"]] == [("login", "/api/login/submit"),
                                                                  ("csrf", "/api/csrf")]
    assert JSESSIONID not in json.dumps(chain)
    if form:
        # The reasons quote the recorded paths, the session id masked.
        assert "preceded by login page `/login;jsessionid=***/page`" in chain["steps"][0]["_explain"]

    args = ("detect-login", "-s", str(sid), "--db", db_path)
    status, out, err = run_cli(capsys, *args, "--json")
    assert status == 0 and JSESSIONID not in out
    assert [st["path"] for st in json.loads(out)["steps"]] == ["/api/login/submit", "/api/csrf"]
    status, out, err = run_cli(capsys, *args, "--explain")
    assert status == 0 and JSESSIONID not in err
    assert "Step [login] POST (global)/api/login/submit" in err.splitlines()
    assert "    - path contains csrf keyword `/api;jsessionid=***/csrf`" in err.splitlines()

    env = tmp_path / "env.yaml"
    assert run_cli(capsys, *args, "--write-env", str(env))[0] == 0
    generated = tmp_path / "gen" / "env.yaml"
    status, out, err = run_cli(capsys, "analyze", "convert", "--db", db_path, "-s", str(sid),
                               "--call-id", str(chain["steps"][0]["call_id"]), "--gen-env", str(generated))
    assert status == 0
    for written in (env, generated):
        text = written.read_text("utf-8")
        assert JSESSIONID not in text
        assert [st["path"] for st in yaml.safe_load(text)["auth"]["steps"]] == ["/api/login/submit", "/api/csrf"]


def test_a_rewritten_session_id_is_masked_in_the_diagnostics_and_gone_from_the_skeleton(tmp_path, capsys):
    # No login is recognised (its body is plain text): the diagnostics list the
    # login-like calls, and the skeleton env.yaml takes the login's path.
    db_path = str(tmp_path / "r.db")
    s = SHAPES["yudao"]
    login_path = f"{REWRITTEN}/auth/login"
    routes = {("POST", login_path): lambda req: Reply.json(s.good(TOKEN)),
              ("GET", f"{REWRITTEN}/user/info"): lambda req: Reply.json(s.ok({"id": 1}))}

    def script(http, url):
        http.post(url(login_path), data="admin:" + RIGHT, headers={"Content-Type": "text/plain"})
        http.get(url(f"{REWRITTEN}/user/info"))

    sid = record(db_path, routes, script)
    chain = t.detect_login_chain(db_path, sid)
    assert chain["mode"] == "unknown"
    assert [c["path"] for c in chain["diagnostics"]["candidate_login_calls"]] == ["/api;jsessionid=***/auth/login"]

    args = ("detect-login", "-s", str(sid), "--db", db_path)
    for option in ("--json", "--explain"):
        status, out, err = run_cli(capsys, *args, option)
        assert status == 0 and JSESSIONID not in out + err
    generated = tmp_path / "env.yaml"
    assert brennic.generate_env_yaml(db_path, sid, output_path=str(generated)) == str(generated)
    text = generated.read_text("utf-8")
    assert JSESSIONID not in text
    assert yaml.safe_load(text)["auth"]["steps"][0]["path"] == "/api/auth/login"


def test_a_chain_handed_in_with_a_rewritten_path_is_shown_masked(capsys):
    chain = {"mode": "multi_step", "global_base_url": "", "notes": [],
             "steps": [{"name": "login", "method": "POST", "base_url": None, "path": f"{REWRITTEN}/login",
                        "body": {}, "body_type": "json", "extract": None, "inject_as": None, "call_id": 1,
                        "_explain": [f"form-urlencoded POST to login-like path `{REWRITTEN}/login`"]}]}
    safe = t._safe_chain_for_json(chain)
    assert safe["steps"][0]["path"] == "/api;jsessionid=***/login"
    assert safe["steps"][0]["_explain"] == ["form-urlencoded POST to login-like path `/api;jsessionid=***/login`"]
    t._print_explain(chain)
    assert JSESSIONID not in capsys.readouterr().err


def test_env_yaml_pools_the_logged_in_answers_of_every_listed_session(tmp_path, capsys):
    # One session per role, each polled "not logged in" before its login, and
    # one without a login at all (counted with all its answers).
    db_path = str(tmp_path / "r.db")
    s = SHAPES["yudao"]
    routes = app_routes(s, s.login)
    routes[("GET", USER_INFO)] = lambda req: Reply.json(
        s.ok({"id": 1}) if req.headers.get("X-Logged-In") else NOT_LOGGED_IN)

    def session(polls, login):
        def script(http, url):
            for _ in range(polls):
                http.get(url(USER_INFO))
            if login:
                send_login(http, url, s.login, False, RIGHT)
            http.get(url(USER_INFO), headers={"X-Logged-In": "1"})
        return record(db_path, routes, script)

    ids = [session(8, True), session(9, True), session(0, False)]
    generated = tmp_path / "env.yaml"
    status, out, err = run_cli(capsys, "analyze", "convert", "--db", db_path, "--sessions", ",".join(map(str, ids)),
                               "--path", s.login, "--gen-env", str(generated))
    assert status == 0, err
    contract = yaml.safe_load(generated.read_text("utf-8"))["response_contract"]
    assert contract == {"success": {"type": "business_code", "code_path": "code", "success_value": 0},
                        "data_path": "data", "token_path": "data.accessToken"}
