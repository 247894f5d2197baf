"""A login body's credential fields are read by their words, through the word
reader of the shared secret rule, never by a table of whole names: the field
spellings of real back ends' login forms, on sessions written by the project's
own recorder against a loopback back end (Cookie and Set-Cookie stored masked)."""

import json
import urllib.parse

import pytest

from helpers.login_outputs import check_login, every_output
from helpers.loopback import Reply
from helpers.spring_admin import TOKEN, record
from zorvat.analyzer import tessurm as t

RIGHT, WRONG = "S3cret-right", "s3cret-typo"
USER = "alice@example.com"
PAGE = "/login"
APP = "/app/folder/list"

# (back end, form or JSON, user field, password field, the form's other fields
# in its order; "" stands for the user field, "*" for the password field).
SPELLINGS = {
    "Symfony": ("form", "_username", "_password", ["", "*", ("_remember_me", "on")]),
    "phpMyAdmin": ("form", "pma_username", "pma_password", [("server", "1"), "", "*"]),
    "Yii": ("form", "LoginForm[username]", "LoginForm[password]", ["", "*", ("LoginForm[rememberMe]", "1")]),
    "Rails Devise": ("form", "user[email]", "user[password]", ["", "*", ("user[remember_me]", "0"),
                                                               ("commit", "Log in")]),
    "ASP.NET Core Identity": ("form", "Input.Email", "Input.Password", ["", "*", ("Input.RememberMe", "false")]),
    "Drupal": ("form", "name", "pass", ["", "*", ("form_id", "user_login_form"), ("op", "Log in")]),
    "WordPress": ("form", "log", "pwd", ["", "*", ("rememberme", "forever"), ("wp-submit", "Log In")]),
    "Odoo": ("form", "login", "password", ["", "*", ("redirect", "/web")]),
    "Struts": ("form", "user.loginName", "user.password", ["", "*"]),
    "Strapi": ("json", "identifier", "password", ["", "*"]),
    "Chinese admin, userAccount": ("json", "userAccount", "userPassword", ["", "*", ("uuid", "5b1e0c2d")]),
    "Chinese admin, loginName": ("json", "loginName", "loginPwd", [("loginType", "1"), "", "*"]),
    "Chinese admin, pinyin": ("json", "zhanghao", "mima", ["", "*"]),
    "Chinese admin, Chinese names": ("json", "账号", "登录密码", ["", "*"]),
}


def body_of(spelling, password):
    kind, user_field, pass_field, order = SPELLINGS[spelling]
    out = {}
    for item in order:
        if item == "":
            out[user_field] = USER
        elif item == "*":
            out[pass_field] = password
        else:
            out[item[0]] = item[1]
    return out


def routes_of(spelling, login_path):
    """The back end: a form login answered with a redirect into the
    application (right) or back to the login page (wrong), a JSON login with
    a token (right) or a failing business code (wrong); the application's
    form or JSON posts."""
    kind, user_field, pass_field, _ = SPELLINGS[spelling]

    def login(req):
        if kind == "form":
            body = {k: v[0] for k, v in urllib.parse.parse_qs(req.body.decode()).items()}
            if body.get(pass_field) == RIGHT:
                return Reply(302, [("Location", "/app/home"), ("Set-Cookie", "SESSION=9f8a7b6c5d4e3f2a1b0c; Path=/")])
            return Reply(302, [("Location", "/login?error")])
        body = json.loads(req.body)
        if body.get(pass_field) == RIGHT:
            return Reply.json({"code": 0, "msg": "ok", "data": {"token": TOKEN}})
        return Reply.json({"code": 40001, "msg": "用户名或密码错误", "data": None})

    page = lambda req: Reply.text("<html><form method='post'><input type='password' name='p'></form></html>",
                                  "text/html")
    ok = lambda req: Reply.json({"code": 0, "msg": "ok", "data": [{"id": 7}]})
    return {("GET", PAGE): page, ("POST", login_path): login, ("POST", APP): ok,
            ("GET", "/app/home"): lambda req: Reply.text("<html>home</html>", "text/html")}


def send(http, url, spelling, path, password):
    body = body_of(spelling, password)
    return http.post(url(path), data=body) if SPELLINGS[spelling][0] == "form" else http.post(url(path), json=body)


def app_call(http, url, spelling, n):
    body = {"folderId": n, "sort": "name"}
    return http.post(url(APP), data=body) if SPELLINGS[spelling][0] == "form" else http.post(url(APP), json=body)


@pytest.mark.parametrize("spelling", sorted(SPELLINGS))
@pytest.mark.parametrize("typo_first", [False, True])
def test_credential_fields_are_read_by_their_words(tmp_path, capsys, spelling, typo_first):
    # A login page, the attempts, then the application's own posts (folderId,
    # sort), which a login page before them admits as form logins: the login
    # is the attempt, never an application call.
    db_path = str(tmp_path / "r.db")
    kind = SPELLINGS[spelling][0]
    path = "/auth/submit" if kind == "form" else "/api/auth/login"

    def script(http, url):
        http.get(url(PAGE))
        send(http, url, spelling, path, WRONG)
        if typo_first:
            send(http, url, spelling, path, RIGHT)
        for n in range(3):
            app_call(http, url, spelling, n)

    sid = record(db_path, routes_of(spelling, path), script)
    chain, outs = every_output(capsys, tmp_path, db_path, sid)
    # The application's answers set the success rule, never the attempt's.
    success = {"type": "business_code", "code_path": "code", "success_value": 0}
    if typo_first:
        # The good login, over the typo before it.
        check_login(chain, outs, path=path, username=USER, password=RIGHT, wrong=WRONG, success=success)
    else:
        failure = ("HTTP 302, redirected to the login page `/login?error`" if kind == "form"
                   else "HTTP 200, business code 40001: 用户名或密码错误")
        check_login(chain, outs, path=path, username=USER, password=WRONG, failure=failure, success=success)


@pytest.mark.parametrize("body, user, password", [
    # Names that only tell about a login or a password hold neither.
    ({"loginType": "sms", "userAgent": "x", "emailVerified": "1", "phone": "138"}, ("phone", "138"), None),
    ({"accountType": "admin", "loginTime": "9", "passwordLength": "8", "pwdMinLength": "6",
      "passRate": "0.9", "bypass": "1"}, None, None),
    # A secret name holds no user name (loginCode is a one-time code).
    ({"loginCode": "4711", "userToken": "abc", "mobile": "138", "smsCode": "1234"}, ("mobile", "138"), None),
    # Words split at camelCase, "_", "-", "." and "[", and letters from digits.
    ({"user-name": "u", "pass-word": "p"}, ("user-name", "u"), ("pass-word", "p")),
    ({"UserID": "u1", "userPass2": "p"}, ("UserID", "u1"), ("userPass2", "p")),
    ({"principal": "u", "credentials": "c"}, ("principal", "u"), None),
    ({"email_address": "a@b", "passphrase": "p"}, ("email_address", "a@b"), ("passphrase", "p")),
    # The field right before the password, when no word names the user.
    ({"captcha": "1234", "password": "p"}, None, ("password", "p")),
    ({"member": "m", "passwd": "p"}, ("member", "m"), ("passwd", "p")),
])
def test_fields_by_their_words(body, user, password):
    assert t._find_user_field(body) == user
    assert t._find_password_field(body) == password


@pytest.mark.parametrize("field", ["createUser", "lastLogin", "parentAccount", "userId", "contact_email"])
def test_an_application_field_that_only_qualifies_a_user_sends_no_credential(tmp_path, capsys, field):
    # A user word after a word that says whose or which (the creator, the
    # last login, a record's id) is the application's data: its form posts
    # after the login page never beat the failed attempt.
    db_path = str(tmp_path / "r.db")
    path = "/auth/submit"

    def script(http, url):
        http.get(url(PAGE))
        send(http, url, "Struts", path, WRONG)
        for n in range(3):
            http.post(url(APP), data={"folderId": n, field: "bob"})

    sid = record(db_path, routes_of("Struts", path), script)
    chain, outs = every_output(capsys, tmp_path, db_path, sid)
    check_login(chain, outs, path=path, username=USER, password=WRONG,
                failure="HTTP 302, redirected to the login page `/login?error`")
