"""A login as back ends write it, judged by what the recording shows:
credentials below the top level of the body (RealWorld's `user`, GraphQL's
`variables`, JSON-RPC's `params`), credential words of other languages and
short forms, success flags in any spelling and business codes under names
of their own. Sessions written by the project's own recorder against a
loopback back end (Cookie and Set-Cookie stored masked)."""

import json
import urllib.parse

import pytest

from helpers.login_outputs import check_login, every_output
from helpers.loopback import Reply
from helpers.spring_admin import TOKEN, record
from zorvat.analyzer import tessurm as t

RIGHT, WRONG = "S3cret-right", "s3cret-typo"
USER = "alice@example.com"
APP = "/app/folder/list"


def app_ok(req):
    return Reply.json({"code": 0, "msg": "ok", "data": [{"id": 7}]})


# ---- credentials at any depth of the body ----------------------------------------------------

# (login path, the body with the credentials, where they stand: the names
# leading to the user's and the password's level).
DEPTHS = {
    "RealWorld": ("/api/users/login", lambda u, p: {"user": {"email": u, "password": p}}, "user."),
    "GraphQL": ("/graphql", lambda u, p: {
        "operationName": "SignIn", "query": "mutation SignIn($login: String!, $pwd: String!) { signIn }",
        "variables": {"login": u, "pwd": p}}, "variables."),
    "JSON-RPC": ("/web/session/authenticate", lambda u, p: {
        "jsonrpc": "2.0", "method": "call", "id": 1, "params": {"db": "prod", "login": u, "password": p}},
        "params."),
    "JSON:API": ("/api/auth", lambda u, p: {"data": {"type": "sessions", "attributes": {"username": u, "passwd": p}}},
                 "data.attributes."),
}


def depth_routes(name, passwords):
    path, body_of, _ = DEPTHS[name]

    def login(req):
        body = json.dumps(json.loads(req.body))
        if any(f'"{u}"' in body and f'"{p}"' in body for u, p in passwords.items()):
            return Reply.json({"code": 0, "msg": "ok", "data": {"token": TOKEN}})
        return Reply.json({"code": 0, "msg": "ok", "data": None, "errors": [{"message": "bad credentials"}]})

    return {("POST", path): login, ("GET", APP): app_ok}


@pytest.mark.parametrize("name", sorted(DEPTHS))
@pytest.mark.parametrize("typo_first", [False, True])
def test_credentials_below_the_top_level(tmp_path, capsys, name, typo_first):
    db_path = str(tmp_path / "r.db")
    path, body_of, where = DEPTHS[name]

    def script(http, url):
        if typo_first:
            http.post(url(path), json=body_of(USER, WRONG))
        http.post(url(path), json=body_of(USER, RIGHT))
        for _ in range(3):
            http.get(url(APP))

    sid = record(db_path, depth_routes(name, {USER: RIGHT}), script)
    chain, outs = every_output(capsys, tmp_path, db_path, sid)
    check_login(chain, outs, path=path, username=USER, password=RIGHT, wrong=WRONG if typo_first else None)
    step = chain["steps"][0]
    # The step's body keeps its shape; the reason names the fields where they stand.
    assert step["body"] == body_of(USER, RIGHT)
    assert step["_explain"][0].startswith(f"request body contains `{where}")
    # --json shows neither the user name nor the password, at any depth.
    assert RIGHT not in outs["json"] and USER not in outs["json"]


@pytest.mark.parametrize("name", sorted(DEPTHS))
def test_each_role_logging_in_below_the_top_level_gets_its_account(tmp_path, name):
    db_path = str(tmp_path / "r.db")
    path, body_of, _ = DEPTHS[name]
    passwords = {"admin@example.com": RIGHT, "bob@example.com": "B0b-right"}

    def script(http, url):
        for (role, (user, password)) in zip(("admin", "user"), passwords.items()):
            http[role].post(url(path), json=body_of(user, password))
            http[role].get(url(APP))

    sid = record(db_path, depth_routes(name, passwords), script, roles=("admin", "user"))
    assert t.detect_accounts(db_path, sid) == [
        {"role": "admin", "username": "admin@example.com", "password": RIGHT},
        {"role": "user", "username": "bob@example.com", "password": "B0b-right"}]


# ---- the credential words of other languages and short forms --------------------------------

# (user field, password field) of classic login forms.
WORDS = [("acct", "pw"), ("usr", "passwort"), ("benutzername", "kennwort"), ("usuario", "contraseña"),
         ("identifiant", "mot_de_passe"), ("uname", "pword"), ("utilisateur", "mdp"), ("kullanici", "şifre"),
         ("логин", "пароль"), ("用户名", "密碼"), ("gebruikersnaam", "wachtwoord"), ("login_id", "senha"),
         ("user_acct", "login_pw")]


def form_routes(user_field, pass_field):
    def login(req):
        body = {k: v[0] for k, v in urllib.parse.parse_qs(req.body.decode()).items()}
        if body.get(pass_field) == RIGHT:
            return Reply(302, [("Location", "/app/home"), ("Set-Cookie", "SID=9f8a7b6c5d4e3f2a1b0c; Path=/")])
        return Reply(302, [("Location", "/login?error")])

    page = lambda req: Reply.text("<form method='post'><input type='password' name='p'></form>", "text/html")
    return {("GET", "/login"): page, ("POST", "/login"): login, ("POST", APP): app_ok,
            ("GET", "/app/home"): lambda req: Reply.text("<html>home</html>", "text/html")}


@pytest.mark.parametrize("user_field, pass_field", WORDS)
@pytest.mark.parametrize("typo_first", [False, True])
def test_credential_words_of_other_languages_and_short_forms(tmp_path, capsys, user_field, pass_field, typo_first):
    # A login page, the attempts, then the application's own form posts: the
    # login is the attempt, with its user name and password, never an
    # application call.
    db_path = str(tmp_path / "r.db")

    def script(http, url):
        http.get(url("/login"))
        http.post(url("/login"), data={user_field: USER, pass_field: WRONG})
        if typo_first:
            http.post(url("/login"), data={user_field: USER, pass_field: RIGHT})
        for n in range(3):
            http.post(url(APP), data={"folderId": n, "sort": "name"})

    sid = record(db_path, form_routes(user_field, pass_field), script)
    chain, outs = every_output(capsys, tmp_path, db_path, sid)
    if typo_first:
        check_login(chain, outs, path="/login", username=USER, password=RIGHT, wrong=WRONG)
    else:
        check_login(chain, outs, path="/login", username=USER, password=WRONG,
                    failure="HTTP 302, redirected to the login page `/login?error`")


@pytest.mark.parametrize("word", t._PASSWORD_KEYS)
def test_the_login_and_the_secret_rule_agree_on_every_password_word(word):
    from zorvat.recorder import _normalize

    for name in (word, f"user_{word}", f"login-{word}"):
        # A field the login takes for a password is one the rule masks (the
        # rule's one reader, which the recorder and the runtime ask too).
        assert t._find_password_field({"x": 1, name: "p"}) == (name, "p"), name
        assert _normalize._is_secret_name(name, "field"), name


@pytest.mark.parametrize("word", t._USERNAME_KEYS)
def test_the_login_and_the_secret_rule_agree_on_every_user_word(word):
    from zorvat.recorder import _normalize

    assert t._find_user_field({word: "u", "password": "p"}) == (word, "u")
    assert not _normalize._is_secret_name(word, "field")


# ---- failure in any spelling -------------------------------------------------------------------

# (failed answer, good answer, what the reason names), each HTTP 200.
FLAGS = {
    "success 0": ({"success": 0, "message": "Login failed"}, {"success": 1, "message": "ok"}, "`success` 0"),
    "ok 'false'": ({"ok": "false", "message": "Bad credentials"}, {"ok": "true"}, '`ok` "false"'),
    "isSuccess '0'": ({"isSuccess": "0", "msg": "密码错误"}, {"isSuccess": "1", "msg": "登录成功"}, '`isSuccess` "0"'),
    "one level down": ({"data": {"success": False}, "message": "Invalid login"}, {"data": {"success": True}},
                       "`data.success` false"),
    "status false": ({"status": False, "message": "Invalid credentials"}, {"status": True}, "`status` false"),
    "succeeded 'No'": ({"result": {"succeeded": "No"}}, {"result": {"succeeded": "Yes"}}, '`result.succeeded` "No"'),
}


def flag_routes(failed, good):
    def login(req):
        body = json.loads(req.body)
        if body.get("password") == RIGHT:
            return Reply.json(good, headers=[("Set-Cookie", "SESSION=9f8a7b6c5d4e3f2a1b0c; Path=/")])
        return Reply.json(failed)

    return {("POST", "/api/login"): login, ("GET", APP): app_ok}


@pytest.mark.parametrize("name", sorted(FLAGS))
@pytest.mark.parametrize("typo_first", [False, True])
def test_a_success_flag_is_read_in_any_spelling(tmp_path, capsys, name, typo_first):
    db_path = str(tmp_path / "r.db")
    failed, good, named = FLAGS[name]

    def script(http, url):
        http.post(url("/api/login"), json={"username": "admin", "password": WRONG})
        if typo_first:
            http.post(url("/api/login"), json={"username": "admin", "password": RIGHT})
        for _ in range(3):
            http.get(url(APP))

    sid = record(db_path, flag_routes(failed, good), script)
    chain, outs = every_output(capsys, tmp_path, db_path, sid)
    if typo_first:
        check_login(chain, outs, path="/api/login", username="admin", password=RIGHT, wrong=WRONG)
    else:
        check_login(chain, outs, path="/api/login", username="admin", password=WRONG,
                    failure=f"HTTP 200, {named}")


# (failed answer, good answer, the application's answers): a business code
# under a name of its own, one value on every logged-in answer.
CODES = {
    "retCode": ({"retCode": 1001, "retMsg": "wrong password"}, {"retCode": 0, "retMsg": "ok", "data": {"uid": 1}},
                {"retCode": 0, "retMsg": "ok", "data": [{"id": 7}]}),
    "rtnCode text": ({"rtnCode": "E0401", "rtnMsg": "bad"}, {"rtnCode": "0000", "data": {"uid": 1}},
                     {"rtnCode": "0000", "data": [{"id": 7}]}),
    "bizCode": ({"bizCode": 20001, "data": None}, {"bizCode": 10000, "data": {"uid": 1}},
                {"bizCode": 10000, "data": [{"id": 7}]}),
}


@pytest.mark.parametrize("name", sorted(CODES))
@pytest.mark.parametrize("typo_first", [False, True])
def test_a_business_code_is_found_by_what_it_does(tmp_path, capsys, name, typo_first):
    db_path = str(tmp_path / "r.db")
    failed, good, app = CODES[name]
    routes = flag_routes(failed, good)
    routes[("GET", APP)] = lambda req: Reply.json(app)

    def script(http, url):
        http.post(url("/api/login"), json={"username": "admin", "password": WRONG})
        if typo_first:
            http.post(url("/api/login"), json={"username": "admin", "password": RIGHT})
        for _ in range(3):
            http.get(url(APP))

    sid = record(db_path, routes, script)
    chain, outs = every_output(capsys, tmp_path, db_path, sid)
    if typo_first:
        check_login(chain, outs, path="/api/login", username="admin", password=RIGHT, wrong=WRONG)
    else:
        code = failed[name.split()[0]]
        shown = f'"{code}"' if isinstance(code, str) else str(code)
        check_login(chain, outs, path="/api/login", username="admin", password=WRONG,
                    failure=f"HTTP 200, `{name.split()[0]}` {shown} where the logged-in client's answers hold another")
