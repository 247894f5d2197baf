"""A login attempt's answer is judged by every channel a back end says
"failed" with: a redirect back to the login page, to its own address or to an
error address, the login form served again, an envelope's success flag,
status word or error member, and, with several attempts, the answer of the
attempt that let the client in. On sessions written by the project's own
recorder (Set-Cookie and Cookie stored masked, so the answers are what is left)."""

import json
import urllib.parse

import pytest

from helpers.login_outputs import check_login, every_output
from helpers.loopback import Reply
from helpers.spring_admin import TOKEN, record
from zorvat.analyzer import tessurm as t

RIGHT, WRONG = "Pa55-right", "pa55-typo"
COOKIE = [("Set-Cookie", "SESSION=9f8a7b6c5d4e3f2a1b0c; Path=/; HttpOnly")]
FORM_PAGE = ("<html><body><p class='error'>Invalid username or password.</p><form method='post'>"
             "<input type='text' name='username'><INPUT TYPE = \"Password\" name='password'></form></body></html>")


# The application's answers ({"status": "ok", ...}) set env.yaml's success rule.
SUCCESS = {"type": "business_code", "code_path": "status", "success_value": "ok"}


def redirect(to, headers=()):
    return Reply(302, [("Location", to), *headers])


# name -> (form or JSON, login path, wrong answer, right answer, the start of the reason)
CONVENTIONS = {
    # Passport's failureRedirect, and other error pages.
    "redirect to an error address": (
        "form", "/auth/local", lambda req: redirect("/auth/failure?reason=credentials"),
        lambda req: redirect("/app/home", COOKIE), "HTTP 302, redirected to an error address `/auth/failure?reason="),
    # Laravel's back(): the login address again, written absolute.
    "redirect to its own address": (
        "form", "/session", lambda req: redirect(f"http://{req.headers['Host']}/session"),
        lambda req: redirect("/app/home", COOKIE), "HTTP 302, redirected to the login address again `/session`"),
    # Django's and Devise's login views render the form again with an error.
    "the form again": (
        "form", "/accounts/auth", lambda req: Reply.text(FORM_PAGE, "text/html; charset=utf-8"),
        lambda req: redirect("/app/home", COOKIE), "HTTP 200, the login form served again"),
    "success flag": (
        "json", "/api/auth", lambda req: Reply.json({"success": False, "message": "Bad credentials", "data": None}),
        lambda req: Reply.json({"success": True, "message": "", "data": {"token": TOKEN}}),
        "HTTP 200, `success` false: Bad credentials"),
    # Slack's envelope.
    "ok flag": (
        "json", "/api/auth.signin", lambda req: Reply.json({"ok": False, "error": "invalid_auth"}),
        lambda req: Reply.json({"ok": True, "token": TOKEN}), "HTTP 200, `ok` false: invalid_auth"),
    "status word": (
        "json", "/api/v2/auth", lambda req: Reply.json({"status": "error", "message": "Invalid login"}),
        lambda req: Reply.json({"status": "ok", "message": "", "token": TOKEN}), "HTTP 200, `status` \"error\""),
    # GraphQL answers 200 with its errors.
    "error member": (
        "json", "/graphql/auth", lambda req: Reply.json({"data": None, "errors": [{"message": "Invalid credentials"}]}),
        lambda req: Reply.json({"data": {"signIn": {"token": TOKEN}}}), "HTTP 200, `errors` in the answer"),
}


def routes_of(name):
    kind, path, wrong, right, _ = CONVENTIONS[name]

    def login(req):
        if kind == "form":
            body = {k: v[0] for k, v in urllib.parse.parse_qs(req.body.decode()).items()}
        else:
            body = json.loads(req.body)
        return right(req) if body.get("password") == RIGHT else wrong(req)

    page = lambda req: Reply.text(FORM_PAGE, "text/html")
    home = lambda req: Reply.text("<html><h1>Folders</h1></html>", "text/html")
    data = lambda req: Reply.json({"success": True, "ok": True, "status": "ok", "data": [{"id": 7}]})
    return {("POST", path): login, ("GET", "/login"): page, ("GET", "/auth/failure"): page, ("GET", "/session"): page,
            ("GET", "/app/home"): home, ("GET", "/app/folders"): data, ("POST", "/app/folders"): data}


def send(http, url, name, password):
    kind, path = CONVENTIONS[name][:2]
    body = {"username": "admin", "password": password}
    return http.post(url(path), data=body) if kind == "form" else http.post(url(path), json=body)


@pytest.mark.parametrize("name", sorted(CONVENTIONS))
def test_the_only_attempt_failed_by_its_answer_is_said_in_every_output(tmp_path, capsys, name):
    db_path = str(tmp_path / "r.db")
    kind, path, *_, reason = CONVENTIONS[name]

    def script(http, url):
        http.get(url("/login"))
        send(http, url, name, WRONG)
        for n in range(3):
            http.post(url("/app/folders"), data={"folderId": n, "sort": "name"})

    sid = record(db_path, routes_of(name), script)
    chain, outs = every_output(capsys, tmp_path, db_path, sid)
    check_login(chain, outs, path=path, username="admin", password=WRONG, failure=reason, success=SUCCESS)


@pytest.mark.parametrize("name", sorted(CONVENTIONS) + ["answered unlike the good login"])
@pytest.mark.parametrize("typos", [1, 3])
def test_the_good_login_is_taken_over_attempts_failed_by_their_answer(tmp_path, capsys, name, typos):
    db_path = str(tmp_path / "r.db")
    if name == "answered unlike the good login":
        # No channel says the typo failed (a page without the form): the
        # comparison with the attempt that let the client in does.
        routes = routes_of("the form again")
        path = CONVENTIONS["the form again"][1]
        routes[("POST", path)] = lambda req: (
            redirect("/app/home", COOKIE) if f"password={RIGHT}" in req.body.decode()
            else Reply.text("<html><p>Sorry, that did not work.</p></html>", "text/html"))
        conv = "the form again"
    else:
        routes, path, conv = routes_of(name), CONVENTIONS[name][1], name

    def script(http, url):
        http.get(url("/login"))
        for _ in range(typos):
            send(http, url, conv, WRONG)
            if conv != name:
                # A public call answered after the typo, as after the good login.
                http.get(url("/app/folders"))
        send(http, url, conv, RIGHT)
        http.get(url("/app/folders"))
        http.post(url("/app/folders"), data={"folderId": 1, "sort": "name"})

    sid = record(db_path, routes, script)
    chain, outs = every_output(capsys, tmp_path, db_path, sid)
    check_login(chain, outs, path=path, username="admin", password=RIGHT, wrong=WRONG, success=SUCCESS)


@pytest.mark.parametrize("name", ["redirect to an error address", "the form again", "success flag", "status word"])
def test_each_role_takes_the_account_of_its_login_that_did_not_fail(tmp_path, name):
    db_path = str(tmp_path / "r.db")
    kind, path, wrong, right, _ = CONVENTIONS[name]
    passwords = {"admin": RIGHT, "bob": "bob-0k-pass"}

    def login(req):
        if kind == "form":
            body = {k: v[0] for k, v in urllib.parse.parse_qs(req.body.decode()).items()}
        else:
            body = json.loads(req.body)
        return right(req) if passwords.get(body.get("username")) == body.get("password") else wrong(req)

    routes = routes_of(name)
    routes[("POST", path)] = login

    def script(http, url):
        for role, user, password in (("admin", "admin", WRONG), ("admin", "admin", RIGHT),
                                     ("user", "bob", "bob-0k-pass")):
            http[role].get(url("/login"))
            body = {"username": user, "password": password}
            http[role].post(url(path), **({"data": body} if kind == "form" else {"json": body}))
            http[role].get(url("/app/folders"))

    sid = record(db_path, routes, script, roles=("admin", "user"))
    assert t.detect_accounts(db_path, sid) == [
        {"role": "admin", "username": "admin", "password": RIGHT},
        {"role": "user", "username": "bob", "password": "bob-0k-pass"}]
