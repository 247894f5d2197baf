"""What people read masks secrets: one recording holding a password, tokens in a
response body and in a query, and secret headers; every output made from it
(link view, run diff, run report, document prose, dependency listing) shows
none of their values."""

import functools
import hashlib
import json
import os
import string
from pathlib import Path
from urllib.parse import quote

import pytest

from helpers import commands
from helpers.recordings import call, make_session
from helpers.secret_names import ABOUT_SECRETS, ORDINARY_NAMES, SECRET_NAMES, SPELLED_SECRETS
from zorvat.analyzer import frandle

LOGIN = "/admin-api/system/auth/login"
PAGE = "/admin-api/system/user/page"
JWT = "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhZG1pbiJ9.c2lnbmF0dXJlLXNlY3JldA"
PASSWORD = "Pa55w0rd-Zq81"
REFRESH = "3f6c9d1e-refresh-77aa0b"
BASE_HEADERS = {"X-Auth-Token": "xat-baseline-91c2", "X-Api-Key": "apikey-baseline-55d1",
                "X-Session-Id": "sid-baseline-0f3e", "Accept": "application/json"}
RUN_HEADERS = {"X-Api-Key": "apikey-run-8e0b", "X-Session-Id": "sid-run-4b17", "Accept": "application/json"}
SECRETS = [JWT, PASSWORD, REFRESH, *BASE_HEADERS.values(), *RUN_HEADERS.values()]
SECRETS.remove("application/json")
SECRETS.remove("application/json")


def calls(headers, test_id=None):
    return [
        call("POST", LOGIN, request_headers=headers, test_id=test_id,
             request_body={"username": "admin", "password": PASSWORD},
             response_body={"code": 0, "data": {"userId": 1, "accessToken": JWT, "refreshToken": REFRESH}}),
        call("GET", PAGE, request_headers=headers, test_id=test_id, query_params={"pageNo": "1", "token": JWT},
             response_body={"code": 0, "data": {"list": [{"id": 7, "username": "admin"}], "total": 1}}),
    ]


@pytest.fixture(scope="module")
def recorded(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("secrets") / "recordings.db")
    base = make_session(path, calls(BASE_HEADERS), name="baseline")
    run = make_session(path, calls(RUN_HEADERS, test_id="tests/test_user.py::test_page"), name="run-1")
    links = frandle.detect_dependencies(path, base.session_id)
    assert any(link["target_field"] == "token" for link in links)
    return path, base, run


def cli(capsys, *argv):
    status, out, err = commands.run_cli(capsys, *argv)
    assert status == 0, err
    return out + err


def links_text(capsys, path, base, run, tmp_path):
    return cli(capsys, "analyze", "links", "--db", path, "--call-id", str(base.call_ids[1]))


def links_json(capsys, path, base, run, tmp_path):
    return "".join(cli(capsys, "analyze", "links", "--db", path, "--call-id", str(cid), "--json")
                   for cid in base.call_ids)


def diff_json(capsys, path, base, run, tmp_path):
    return cli(capsys, "analyze", "diff", "--db", path, "--baseline-session", str(base.session_id),
               "--run-session", str(run.session_id), "--env-yaml", str(tmp_path / "none.yaml"))


def report_html(capsys, path, base, run, tmp_path):
    out = tmp_path / "report.html"
    cli(capsys, "analyze", "report", "--db", path, "--session-id", str(run.session_id), "-o", str(out),
        "--baseline-session-id", str(base.session_id), "--include-diff")
    return out.read_text(encoding="utf-8")


def document_prose(capsys, path, base, run, tmp_path):
    doc = json.loads(cli(capsys, "analyze", "convert", "--db", path, "-s", str(base.session_id),
                         "--call-id", str(base.call_ids[1]), "--stdout", "-o", str(tmp_path)))
    return json.dumps([d["description"] for api in doc["apis"] for d in api["dependencies"]], ensure_ascii=False)


def deps(capsys, path, base, run, tmp_path):
    sid = str(base.session_id)
    return (cli(capsys, "analyze", "deps", "--db", path, "-s", sid, "--explain")
            + cli(capsys, "analyze", "deps", "--db", path, "-s", sid, "--json", "--explain"))


# Each output, and a text that shows it is about the secret-bearing parts.
OUTPUTS = [
    (links_text, "query_param.token='***'"),
    (links_json, '"password": "***"'),
    (diff_json, "x-auth-token"),
    (report_html, "token=***"),
    (document_prose, "value=***"),
    (deps, "= ***"),
]


@pytest.mark.parametrize("show, shown", OUTPUTS, ids=[f.__name__ for f, _ in OUTPUTS])
def test_no_secret_reaches_what_people_read(recorded, capsys, tmp_path, show, shown):
    text = show(capsys, *recorded, tmp_path)
    assert shown in text
    leaked = [s for s in SECRETS if s in text]
    assert leaked == []


def test_the_report_masks_response_tokens_and_the_diff_card(recorded, capsys, tmp_path):
    page = report_html(capsys, *recorded, tmp_path)
    assert "&quot;refreshToken&quot;: &quot;***&quot;" in page
    assert "header_value_mismatch" in page and "missing_request_headers" in page


@pytest.mark.parametrize("name, secret", [(n, True) for n in SECRET_NAMES] + [(n, False) for n in ORDINARY_NAMES])
def test_one_rule_for_headers_body_fields_and_query_names(name, secret):
    from zorvat.analyzer import quorley

    raw = quorley._build_request_raw({"method": "POST", "path": "/p", "query_params": {name: "v1"},
                                      "request_headers": {name: "v3"},
                                      "request_body": {name: {"inner": "v2"}, "flag": True}})
    shown = [v for v in ("v1", "v2", "v3") if v in raw]
    assert shown == ([] if secret else ["v1", "v2", "v3"])


@pytest.mark.parametrize("name", ["SAPISID", "__Secure-3PSID"])
def test_a_name_asked_in_both_roles_gets_each_roles_answer(name):
    """A cookie's session id is secret as a header or cookie name and not as a body field's:
    asked in both roles in turn, in one thread, each answer is its own role's, whatever was
    asked before it (the answers kept per thread are kept per role)."""
    from zorvat.analyzer import quorley

    def as_header():
        return "v-0417" not in quorley._build_request_raw(
            {"method": "GET", "path": "/p", "request_headers": {name: "v-0417"}})

    def as_field():
        return "v-0417" not in quorley._build_request_raw(
            {"method": "POST", "path": "/p", "request_body": {name: "v-0417"}})

    assert (as_header(), as_field()) == (True, False)
    assert [(as_field(), as_header()) for _ in range(3)] == [(False, True)] * 3


def test_the_members_of_a_policy_are_judged_by_their_own_names():
    from zorvat.analyzer import quorley

    raw = quorley._build_request_raw({"method": "POST", "path": "/p", "request_body": {
        "passwordPolicy": {"minLength": 8, "maxAge": 90}, "tokenCount": 12345, "pwdMinLength": 6}})
    assert all(v in raw for v in ('"minLength": 8', '"maxAge": 90', '"tokenCount": 12345', '"pwdMinLength": 6'))


# ---- one recording with every name the masking must catch --------------------------------

def planted(i):
    """A distinct value of 20 characters: long enough for any partial display. No two share a run
    of 8 characters: a value masked once is masked wherever it stands again, so a tail they all
    shared was masked in every output by any one name's mask, and hid a name the gate showed."""
    digest = hashlib.sha256(f"planted {i}".encode()).digest()
    return "Pv" + "".join((string.ascii_letters + string.digits)[b % 62] for b in digest[:18])


def jwt(sub):
    import base64

    def part(obj):
        return base64.urlsafe_b64encode(json.dumps(obj).encode()).rstrip(b"=").decode()
    return f"{part({'alg': 'HS256', 'typ': 'JWT'})}.{part({'sub': sub})}.c2lnLXNlY3JldC0{sub}"


WORD_HEADERS = ["x-admin-key", "X-Access-Key", "X-Client-Key", "X-Key", "Ocp-Apim-Subscription-Key", "X-Signature"]
WORD_FIELDS = ["session", "sessionId", "JSESSIONID", "sid", "auth", "authorization", "_csrf", "xsrf", "jwt",
               "access_key", "accessKey", "adminKey", "cookie", "signature", "otp", "pin", "passphrase"]
PATH_JWT = jwt("reset")
YAML_SECRET = "SuperSecretValue"


@pytest.fixture(scope="module")
def every_name(tmp_path_factory):
    """A login, a business call carrying every name as header, query and body field, a JWT in a path and a
    YAML body; returns (db path, baseline, run, planted values)."""
    values = {}

    def value(key):
        return values.setdefault(key, planted(len(values)))

    def business(test_id=None):
        headers = {name: value(("h", name)) for name in WORD_HEADERS}
        headers.update({"Authorization": "Bearer " + value("bearer"), "Accept": "application/json"})
        query = {name: value(("q", name)) for name in WORD_FIELDS}
        query.update({"pageNo": "1", "ref": jwt("ticket")})  # a JWT between names that are not secret
        body = {name: value(("b", name)) for name in WORD_FIELDS}
        body.update({"credentials": value("credentials"), "private_key": value("private_key"), "pageSize": 10})
        return [
            # The login sends no bearer: one the later calls send would make it a
            # call of a client already logged in, and no login.
            call("POST", LOGIN, request_headers={k: v for k, v in headers.items() if k != "Authorization"},
                 test_id=test_id,
                 request_body={"username": "admin", "password": value("password"),
                               "credentials": value("login-credentials"), "private_key": value("login-key")},
                 response_body={"code": 0, "data": {"userId": 1, "accessToken": jwt("login"), "ticket": jwt("ticket"),
                                                    "refreshToken": value("refresh")}}),
            call("POST", PAGE, request_headers=headers, query_params=query, request_body=body, test_id=test_id,
                 response_body={"code": 0, "data": {"list": [{"id": 7, "sessionId": value("resp-session")}],
                                                    "total": 1}}),
            # The run's reset call fails, so the diff lists it.
            call("GET", "/admin-api/system/auth/reset/" + PATH_JWT, request_headers=headers, test_id=test_id,
                 status_code=500 if test_id else 200, response_body={"code": 0, "data": True}),
            call("GET", "/admin-api/system/config/get", request_headers=headers, test_id=test_id,
                 content_type="text/yaml", response_body_text=f"name: demo\nsecret: {YAML_SECRET}\n"),
        ]

    path = str(tmp_path_factory.mktemp("every-name") / "recordings.db")
    base = make_session(path, business(), name="baseline")
    run = make_session(path, business(test_id="tests/test_user.py::test_page"), name="run-1")
    frandle.detect_dependencies(path, base.session_id)
    secrets = [*values.values(), PATH_JWT, jwt("login"), jwt("ticket"), YAML_SECRET]
    return path, base, run, secrets


def detect_login(capsys, path, base, run, tmp_path):
    return cli(capsys, "detect-login", "--db", path, "-s", str(base.session_id), "--json", "--explain")


def whole_links(capsys, path, base, run, tmp_path):
    return "".join(cli(capsys, "analyze", "links", "--db", path, "--call-id", str(cid), *flag)
                   for cid in base.call_ids for flag in ((), ("--json",)))


def documents(capsys, path, base, run, tmp_path):
    """What people read in every document: the path, the copied headers and the dependencies'
    descriptions (the request data a case sends stays as recorded: it is test data)."""
    out = []
    for cid in base.call_ids:
        doc = json.loads(cli(capsys, "analyze", "convert", "--db", path, "-s", str(base.session_id),
                             "--call-id", str(cid), "--stdout", "-o", str(tmp_path)))
        for api in doc["apis"]:
            out.append(api["path"])
            out.append(json.dumps(api.get("headers"), ensure_ascii=False))
            out += [d["description"] for d in api["dependencies"]]
    return "\n".join(out)


# Each output, and texts that show it covers the masked parts.
def shows_no_planted_value(planted, capsys, tmp_path, show, shown):
    path, base, run, secrets = planted
    text = show(capsys, path, base, run, tmp_path)
    assert [s for s in shown if s not in text] == []
    assert [s for s in secrets if s in text] == []


EVERY_OUTPUT = [
    (whole_links, ['"X-Signature": "***"', '"JSESSIONID": "***"', "/reset/***"]),
    (diff_json, ['"path": "/admin-api/system/auth/reset/***"']),
    (report_html, ["secret: ***", "reset/*** HTTP/1.1", "pin=***", "Ocp-Apim-Subscription-Key: ***"]),
    (detect_login, ['"credentials": "***"', '"private_key": "***"']),
    # a JWT in a path is a parameter of the endpoint (A21): templated before masking
    (documents, ["/admin-api/system/auth/reset/{auth_id}", "value=***"]),
    (deps, ["ref"]),
]


@pytest.mark.parametrize("show, shown", EVERY_OUTPUT, ids=[f.__name__ for f, _ in EVERY_OUTPUT])
def test_no_planted_value_of_any_name_reaches_any_output(every_name, capsys, tmp_path, show, shown):
    shows_no_planted_value(every_name, capsys, tmp_path, show, shown)


# Text bodies are masked line by line as JSON bodies are; a JWT wherever it stands.
@pytest.mark.parametrize("body, shown", [
    ("name: demo\nsecret: SuperSecretValue\n", "name: demo\nsecret: ***\n"),
    ("db:\n  password: 'hunter2' # old\n", "db:\n  password: '***' # old\n"),
    ('  - "api_key": "k1\\"x", n: 1\r\nok', '  - "api_key": "***", n: 1\r\nok'),
    ("spring.datasource.password = hunter2\nserver.port=8080", "spring.datasource.password = ***\nserver.port=8080"),
    ("a=1&passphrase=x&sid=&b=2", "a=1&passphrase=***&sid=&b=2"),
    ("Authorization: Bearer abc\nX-Author: me", "Authorization: ***\nX-Author: me"),
    ("Note: your password is the one you chose", "Note: your password is the one you chose"),
    ("Your password: hunter2", "Your password: ***"),
    ("see /reset/" + PATH_JWT + "/confirm.", "see /reset/***/confirm."),
    ("tokenCount: 12345\ntokenizer=bpe", "tokenCount: 12345\ntokenizer=bpe"),
])
def test_text_bodies_are_masked_line_by_line(body, shown):
    from zorvat.analyzer import quorley

    raw = quorley._build_response_raw({"status_code": 200, "content_type": "text/plain", "response_body_text": body})
    assert raw.split("\n\n", 1)[1] == shown


def test_a_jwt_is_masked_by_its_shape_only():
    from zorvat.analyzer import quorley

    not_jwt = "eyJub3QganNvbg.eyJ4IjoxfQ.sig"  # the first part is no JSON object
    raw = quorley._build_request_raw({"method": "GET", "path": f"/r/{PATH_JWT}", "query_params": {"q": not_jwt},
                                      "request_headers": {"X-Trace": PATH_JWT, "Host2": "api.example.com"}})
    assert PATH_JWT not in raw and f"GET /r/***?q={not_jwt} HTTP/1.1" in raw and "X-Trace: ***" in raw


def test_the_rule_answers_alike_from_many_threads():
    """The rule keeps per-thread state; threads asking at once get the answers one thread gets."""
    from concurrent.futures import ThreadPoolExecutor

    from zorvat.analyzer import quorley

    names = (SECRET_NAMES + ORDINARY_NAMES) * 20

    def masked(name):
        # A query value and a header line, each kept per thread once judged.
        query = quorley._format_query_string({name: "v1"})
        head = quorley._build_request_raw({"method": "GET", "path": "/", "request_headers": {name: "v1"}})
        assert ("v1" in query) == ("v1" in head), name
        return "v1" not in query

    with ThreadPoolExecutor(8) as pool:
        answers = list(pool.map(masked, names))
    assert answers == [masked(n) for n in names]
    assert answers[: len(SECRET_NAMES)] == [True] * len(SECRET_NAMES)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="fork")
def test_a_forked_child_answers_as_its_parent():
    """The answers kept per thread are plain copies in a forked child: it answers as its
    parent did, for names and header lines the parent kept and for new ones."""
    from zorvat.analyzer import quorley

    def answers(names):
        return [("v1" in quorley._format_query_string({n: "v1"}),
                 "v1" in quorley._build_request_raw({"method": "GET", "path": "/", "request_headers": {n: "v1"}}))
                for n in names]

    kept, new = SECRET_NAMES[::2] + ORDINARY_NAMES[::2], SECRET_NAMES[1::2] + ORDINARY_NAMES[1::2]
    parent = answers(kept)
    assert answers(kept) == parent  # asked again: answered from what the thread kept
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: report and leave at once, running no test machinery
        os.close(read)
        os.write(write, json.dumps([answers(kept), answers(new)]).encode())
        os._exit(0)
    os.close(write)
    with os.fdopen(read, "rb") as f:
        child = json.loads(f.read())
    os.waitpid(pid, 0)
    assert child == [[list(a) for a in parent], [list(a) for a in answers(new)]]


# ---- every way people write a secret's name, and names only about one -----------------------

@pytest.mark.parametrize("name, secret", [(n, True) for n in SPELLED_SECRETS] + [(n, False) for n in ABOUT_SECRETS])
def test_every_spelling_of_a_secret_name(name, secret):
    from zorvat.analyzer import quorley
    from zorvat.recorder import _normalize

    raw = quorley._build_request_raw({"method": "POST", "path": "/p", "query_params": {name: "v1"},
                                      "request_headers": {name: "v3"}, "request_body": {name: "v2"}})
    assert [v for v in ("v1", "v2", "v3") if v in raw] == ([] if secret else ["v1", "v2", "v3"])
    # The recorder judges a header by its name as sent; a secret one is stored masked.
    if secret:
        assert _normalize.filter_request_headers({name: "v"}) == {name: "***"}


# ---- bodies the JSON reader refuses, read as the JSON they hold -------------------------------

@pytest.mark.parametrize("body, shown", [
    ('\ufeff{"username": "admin", "password": "hunter2", "token": "tk-1"}',
     '\ufeff{"username": "admin", "password": "***", "token": "***"}'),
    ('{"a": 1, "token": "t1"}\n{"a": 2, "passWord": "p2"}\n', '{"a": 1, "token": "***"}\n{"a": 2, "passWord": "***"}\n'),
    ('cb({"data": {"token": "tok9", "pin": 1234, "ok": true}});', 'cb({"data": {"token": "***", "pin": "***", "ok": true}});'),
    # A map or list under a secret name keeps its keys and marks, every leaf masked, over many lines.
    ('\ufeff{\n  "credentials": {\n    "user": "u1",\n    "codes": ["c1", 2, null]\n  },\n  "n": 1\n}',
     '\ufeff{\n  "credentials": {\n    "user": "***",\n    "codes": ["***", "***", null]\n  },\n  "n": 1\n}'),
    ('{"id": 7, "password": "cut sho', '{"id": 7, "password": "***'),
    ('{"pass\\u0077ord": "p3", "x": 1', '{"pass\\u0077ord": "***", "x": 1'),
    # A text inside a text is judged as a body is: its pairs too.
    ('{"note": "say \\"token\\": t4", "tokenCount": 3, "pin": ""',
     '{"note": "say \\"token\\": \\"***\\"", "tokenCount": 3, "pin": ""'),
    ('He said "password": hunter2, then "left"', 'He said "password": "***", then "left"'),
])
def test_json_the_reader_refuses_is_judged_pair_by_pair(body, shown):
    from zorvat.analyzer import quorley

    raw = quorley._build_response_raw({"status_code": 200, "content_type": "text/javascript",
                                       "response_body_text": body})
    assert raw.split("\n\n", 1)[1] == shown


def test_json_sent_as_a_text_is_judged_as_json():
    """A field that carries JSON as a text (`"data": "{\\"token\\": ...}"`) has its pairs judged too."""
    from zorvat.analyzer import quorley

    body = {"code": 0, "data": json.dumps({"id": 1, "token": "t5", "user": {"passWord": "p5"}})}
    for call_fields in ({"response_body": body}, {"response_body": body, "response_body_text": json.dumps(body)}):
        raw = quorley._build_response_raw({"status_code": 200, **call_fields})
        assert "t5" not in raw and "p5" not in raw
        assert r'"data": "{\"id\": 1, \"token\": \"***\", \"user\": {\"passWord\": \"***\"}}"' in raw


# ---- a JWT after an escaped delimiter -------------------------------------------------------

@pytest.mark.parametrize("text", [
    "grant_type=jwt-bearer&assertion=x%3D{jwt}", "q=%22{jwt}%22&n=1", "next=%2Fa%3Ft%253D{jwt}",
    '{{"u": "a\\u003d{jwt}", "x": ', '{{"u": "line\\n{jwt}", "x": ',
])
def test_a_jwt_after_an_escaped_delimiter_is_masked(text):
    from zorvat.analyzer import quorley

    token = jwt("escaped")
    text = text.format(jwt=token)
    # As a body and as a query text (and so in the request line).
    request = quorley._build_request_raw({"method": "POST", "path": "/p", "request_body_text": text,
                                          "query_params": text})
    assert token not in request and request.count("***") == 2


# ---- every body shape and spelling, through every output -------------------------------------

@pytest.fixture(scope="module")
def body_shapes(tmp_path_factory):
    """Calls whose bodies hold secrets in shapes the JSON reader refuses (a byte-order mark, JSON Lines,
    JSONP, a form with a JWT after %3D) and under the names people spell in many ways; returns (db path,
    baseline, run, planted values)."""
    from zorvat.recorder import _normalize

    values = {}

    def value(key):
        return values.setdefault(key, planted(50 + len(values)))

    def shaped(test_id=None):
        def body(text, content_type):
            return _normalize.parse_response_body(text, content_type)
        names = {n: value(n) for n in ("passWord", "userPass", "sk", "signKey", "smsCode", "密码", "令牌", "bearer")}
        bom, bom_text = body("\ufeff" + json.dumps({"username": "admin", "password": value("bom-password"),
                                                    "data": {"令牌": value("bom-token")}}), "application/json")
        lines, lines_text = body("\n".join(json.dumps(line) for line in (
            {"event": "login", "token": value("jsonl-token")}, {"event": "renew", "CASTGC": value("jsonl-tgc")})),
            "application/x-ndjson")
        padded, padded_text = body("cb(" + json.dumps({"code": 0, "data": {"accessToken": value("jsonp-token"),
                                                                              "mima": value("jsonp-mima")}}) + ");",
                                   "text/javascript")
        form_text = "grant_type=jwt-bearer&assertion=x%3D" + jwt("form") + "&Pass-Word=" + value("form-pass")
        form, form_text = _normalize.parse_request_body(form_text, "application/x-www-form-urlencoded")
        parts_text = multipart({"username": "admin", "password": value("mp-password"),
                                "client_secret": value("mp-secret"),
                                "meta": json.dumps({"token": value("mp-token"), "n": 1})})
        encoded, encoded_text = _normalize.parse_request_body(
            "page=1&data=" + quote(json.dumps({"password": value("enc-password"), "n": 1})),
            "application/x-www-form-urlencoded")
        nested = nested_json({"id": 1, "passWord": value("nested-password")})
        return [
            call("POST", LOGIN, test_id=test_id, request_body=bom, request_body_text=bom_text,
                 request_content_type="application/json", response_body=names),
            call("GET", "/api/events", test_id=test_id, response_body=lines, response_body_text=lines_text,
                 content_type="application/x-ndjson"),
            call("GET", "/api/profile", test_id=test_id, query_params={"callback": "cb"}, response_body=padded,
                 response_body_text=padded_text, content_type="text/javascript",
                 status_code=500 if test_id else 200),
            call("POST", "/oauth/token", test_id=test_id, request_body=form, request_body_text=form_text,
                 request_content_type="application/x-www-form-urlencoded", response_body={"ok": True}),
            call("POST", "/api/upload", test_id=test_id, request_body_text=parts_text,
                 request_content_type="multipart/form-data; boundary=ZvBoundary7", response_body={"ok": True}),
            call("POST", "/api/config", test_id=test_id, request_body=encoded, request_body_text=encoded_text,
                 request_content_type="application/x-www-form-urlencoded", response_body=json.loads(nested),
                 response_body_text=nested),
        ]

    path = str(tmp_path_factory.mktemp("body-shapes") / "recordings.db")
    base = make_session(path, shaped(), name="baseline")
    run = make_session(path, shaped(test_id="tests/test_user.py::test_page"), name="run-1")
    frandle.detect_dependencies(path, base.session_id)
    return path, base, run, [*values.values(), jwt("form")]


def multipart(fields, boundary="ZvBoundary7"):
    """A multipart/form-data body of the fields, as a browser sends it."""
    parts = [f'--{boundary}\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n{v}\r\n' for k, v in fields.items()]
    return "".join(parts) + f"--{boundary}--\r\n"


def nested_json(inner):
    """A JSON body holding JSON in a text that holds JSON in a text."""
    return json.dumps({"code": 0, "data": json.dumps({"config": json.dumps(inner)})})


SHAPE_OUTPUTS = [
    (report_html, ["&quot;password&quot;: &quot;***&quot;", "&quot;mima&quot;: &quot;***&quot;",
                   "&quot;CASTGC&quot;: &quot;***&quot;", "x%3D***", "Pass-Word=***",
                   "%22password%22%3A%20%22***%22", "name=&quot;client_secret&quot;\n\n***\n",
                   "\\&quot;passWord\\\\\\&quot;: \\\\\\&quot;***"]),
    (whole_links, ['"passWord": "***"']),
    (diff_json, ["/api/profile"]),
    (detect_login, []),
    (documents, ["/oauth/token"]),
    (deps, []),
]


@pytest.mark.parametrize("show, shown", SHAPE_OUTPUTS, ids=[f.__name__ for f, _ in SHAPE_OUTPUTS])
def test_no_planted_value_in_any_body_shape_reaches_any_output(body_shapes, capsys, tmp_path, show, shown):
    shows_no_planted_value(body_shapes, capsys, tmp_path, show, shown)


# ---- one table of words for every reader, held to real names ----------------------------------

DATA = Path(__file__).parent / "data" / "secret_names.tsv"
REAL_NAMES = [tuple(line.split("\t")[:2]) for line in DATA.read_text(encoding="utf-8").splitlines()
              if line and not line.startswith("#")]
# Credentials the rule once showed: keys named for encryption, signing, payment merchants, write
# access, resets and activation, one-time codes by any channel, OAuth's verifier and device code,
# anti-forgery fields, and header names whose words are split only by case.
SHOWN_CREDENTIALS = [
    "mchKey", "apiV3Key", "keyContent", "aesKey", "encryptKey", "encodeKey", "resetKey", "activationKey",
    "ephemeral_key", "write_key", "integrationKey", "emailCode", "code_verifier", "device_code", "_dynSessConf",
    "X-OWA-CANARY", "X-ApiSign", "X-AppSign", "X-OssSk", "X-CasTgt", "X-MyPass",
]
# Ordinary data the rule once hid: what a secret is about (a time, a header name, a prefix, a
# reference, a user name, a count, a page cursor, the id of something else).
HIDDEN_DATA = [
    "last_password_change_system_timestamp", "tokenHeader", "tokenStartWith", "secretRef",
    "SipAuthUsername", "basic_auth_username", "personalizedSignature", "flashPromotionSessionId", "input_tokens",
    "max_tokens", "prompt_tokens", "total_tokens", "pageToken", "next_token", "AccountSid", "CallSid",
    "NextPageToken", "tokenExpireTime", "tokenCount", "tokensUsed",
]
ALL_NAMES = (REAL_NAMES + [(n, "secret") for n in SHOWN_CREDENTIALS] + [(n, "ordinary") for n in HIDDEN_DATA]
             + [(n, "secret") for n in SECRET_NAMES + SPELLED_SECRETS]
             + [(n, "ordinary") for n in ORDINARY_NAMES + ABOUT_SECRETS])


def core_masks(name):
    from zorvat.analyzer import quorley

    return "v-0417" not in quorley._build_request_raw({"method": "POST", "path": "/p",
                                                       "request_body": {name: "v-0417"}})


def recorder_masks(name):
    """A request header of that name stored by the recorder: masked or as sent."""
    from zorvat.recorder import _normalize

    return _normalize.filter_request_headers({name: "v-0417"}) == {name: "***"}


def core_header_masks(name):
    from zorvat.analyzer import quorley

    return "v-0417" not in quorley._build_request_raw({"method": "GET", "path": "/p", "request_headers": {name: "v-0417"}})


@functools.cache
def runtime():
    """The generated project's runtime (the template conftest.py), loaded as a module."""
    import importlib.resources
    import importlib.util

    path = Path(str(importlib.resources.files("zorvat").joinpath("templates"))) / "conftest.py"
    spec = importlib.util.spec_from_file_location("zorvat_runtime_for_names", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@functools.lru_cache(maxsize=1)
def _loaded_runtime():
    return runtime()


def runtime_masks(name, role="field"):
    """Whether the generated runtime's failure message quotes a value under that name masked: a
    body field's value, or a header line of the response it quotes. (It reads no cookie on its own:
    a cookie line it quotes is a secret header's, masked whole.)"""
    rt = _loaded_runtime()
    if role == "field":
        return "v-0417" not in repr(rt._masked({name: "v-0417"}))
    assert role == "header"
    return "v-0417" not in rt._masked_text(f"HTTP/1.1 401\n{name}: v-0417\nVary: Accept")


def header_shaped(name):
    """A name a response's header line can carry as the runtime quotes it: an ASCII letter, then
    letters, digits, "-" and "_" (not a cookie's `.ASPXAUTH`, nor `client secret`)."""
    return name[:1].isascii() and name[:1].isalpha() and all(c.isascii() and (c.isalnum() or c in "-_") for c in name)


def test_the_real_names_table_holds_a_thousand_names_once():
    assert len(REAL_NAMES) >= 1000 and len(set(REAL_NAMES)) == len(REAL_NAMES)
    assert {v for _, v in REAL_NAMES} == {"secret", "ordinary"}


@pytest.mark.parametrize("reader", [core_masks, runtime_masks])
def test_every_reader_judges_every_name_by_the_one_table(reader):
    """The core and the generated runtime give each real name (a body field's, a query's), and each
    name the rule once got wrong, its verdict."""
    wrong = [(name, verdict) for name, verdict in ALL_NAMES if reader(name) != (verdict == "secret")]
    assert wrong == []


def test_the_body_shapes_leave_no_secret_in_exports_or_the_push(tmp_path, capsys):
    """Case data holding a multipart body, a form value of encoded JSON and JSON inside JSON inside
    JSON: every export, the push payload and the push dry run mask their secrets in place."""
    import yaml

    from helpers.login_catalog import export_texts
    from zorvat.integrations import farrowet

    planted = ["Mp-Pass-6621", "Mp-Secret-0912", "Enc-Pass-7781", "Deep-Pass-3390"]
    cases = [{"case_id": 1, "desc": "上传", "test_type": "positive",
              "body": multipart({"username": "admin", "password": planted[0], "client_secret": planted[1]})},
             {"case_id": 2, "desc": "配置", "test_type": "positive",
              "body": "page=1&data=" + quote(json.dumps({"password": planted[2], "n": 1})),
              "expected": {"data": json.loads(nested_json({"passWord": planted[3]}))}}]
    root = tmp_path / "api_tests"
    (root / "auth" / "testdata").mkdir(parents=True)
    (root / "auth" / "testdata" / "shapes.yaml").write_text(yaml.safe_dump(cases, allow_unicode=True),
                                                            encoding="utf-8")
    (tmp_path / "zorvat.yaml").write_text(yaml.safe_dump({"vantrel": {"api": {
        "base_url": "http://127.0.0.1:9", "case_create_path": "/cases"}}}), encoding="utf-8")
    outputs = export_texts(root, tmp_path / "out")
    assert farrowet.push(root, False) == 0
    outputs["dry run"] = capsys.readouterr().out
    assert {k: [p for p in planted if p in text] for k, text in outputs.items()} == {k: [] for k in outputs}
    doc = json.loads(outputs["json"])["cases"]
    assert doc[0]["body"] == multipart({"username": "admin", "password": "***", "client_secret": "***"})
    assert doc[1]["body"] == "page=1&data=%7B%22password%22%3A%20%22***%22%2C%20%22n%22%3A%201%7D"
    assert json.loads(json.loads(doc[1]["expected"]["data"]["data"])["config"]) == {"passWord": "***"}


@pytest.mark.parametrize("body, shown", [
    # Line feeds only; a file part named by filename= is judged by its name=.
    ('--b1\nContent-Disposition: form-data; name="file"; filename="password.txt"\n\nplain\n'
     '--b1\nContent-Disposition: form-data; name=pin\n\n1234\n--b1--\n',
     '--b1\nContent-Disposition: form-data; name="file"; filename="password.txt"\n\nplain\n'
     '--b1\nContent-Disposition: form-data; name=pin\n\n***\n--b1--\n'),
    # An empty secret part stays empty; a body cut short masks what it has.
    ('--b2\r\nContent-Disposition: form-data; name="password"\r\n\r\n\r\n--b2\r\n'
     'Content-Disposition: form-data; name="token"\r\n\r\ntk-cut',
     '--b2\r\nContent-Disposition: form-data; name="password"\r\n\r\n\r\n--b2\r\n'
     'Content-Disposition: form-data; name="token"\r\n\r\n***'),
    # A text that only opens with dashes is read by lines.
    ("-- settings\npassword: hunter2\n", "-- settings\npassword: ***\n"),
    # Encoded twice, lower-case hex and "+" for blanks keep their spelling.
    ("q=%257B%2522token%2522%253A%2522t9%2522%257D&x=1", "q=%257B%2522token%2522%253A%2522***%2522%257D&x=1"),
    ("d=%7b%22pwd%22%3a+%22p+1%22%7d", "d=%7b%22pwd%22%3a+%22***%22%7d"),
])
def test_body_shapes_keep_their_layout(body, shown):
    """The report's pane, the exports' text rule and the generated runtime show each shape as it
    came, masked in place."""
    from zorvat.analyzer import plinvo, quorley

    raw = quorley._build_response_raw({"status_code": 200, "content_type": "text/plain", "response_body_text": body})
    assert (raw.split("\n\n", 1)[1], plinvo._mask_case_text(body), runtime()._masked_text(body)) == (shown,) * 3


def test_the_runtime_masks_json_inside_json_in_its_messages():
    """The generated runtime's failure messages judge JSON written into a text at any depth too."""
    body = json.loads(nested_json({"id": 1, "passWord": "Rt-Deep-551"}))
    shown = runtime()._masked(body)
    assert "Rt-Deep-551" not in repr(shown)
    assert json.loads(json.loads(shown["data"])["config"]) == {"id": 1, "passWord": "***"}
    assert runtime()._masked({"note": '{"a": 1}'}) == {"note": '{"a": 1}'}  # nothing secret: as it came


@pytest.mark.parametrize("name", ["X-OWA-CANARY", "_dynSessConf", "X-ApiSign", "mchKey"])
def test_the_auth_import_summary_masks_the_anti_forgery_fields(name):
    """The auth-import summary showed these in full; it shows at most a long value's last 4 now."""
    from zorvat.analyzer import drovik

    assert drovik._mask_value(name, "Zq81-canary-0042-7f3e") == "***7f3e"


# ---- names by class and by where they stand ------------------------------------------------------

# Each class of names with its verdict, in the role its names were found in: a body field or query
# name, a header name, or a cookie name (in Cookie, Set-Cookie or a cookie map). Header and cookie
# names ending in a session word or in Authorization are secret whatever stands before them; a body
# field of that spelling may be data. Members of our own choosing, an issue's example at most one.
NAME_CLASSES = [
    ("a session cookie with a framework's or vendor's name before it", "cookie", True,
     ["connect.sid", "sails.sid", "__Secure-1PSID", "SAPISID", "__Host-GAPS_SID"]),
    ("Authorization under another header name", "header", True,
     ["X-Forwarded-Authorization", "X-Original-Authorization", "X-Amzn-Remapped-Authorization", "Upstream-Authorization"]),
    ("a session word ending a header name", "header", True, ["X-Game-Session", "X-Payment-Session", "X-Twilio-Sid"]),
    ("a cookie that logs a browser in, named by what it does", "cookie", True,
     ["remember-me", "rememberMe", "remember_web_59ba36addc2b2f94", "wordpress_logged_in_5c0d1e", "TGC"]),
    ("a session or login word glued to the end of a cookie's name", "cookie", True,
     ["SMSESSION", ".ASPXAUTH", "ESTSAUTH", "JSESSIONIDSSO"]),
    ("cookies of a site's settings and counters", "cookie", False,
     ["theme", "sidebarStatus", "Hm_lvt_7a3960b6", "cookie_consent", "lang", "SSO_TICKET"]),
    ("remember-me and logged-in words as a login form's fields", "field", False,
     ["rememberMe", "remember_me", "loggedIn", "keepLoggedIn"]),
    ("the same spellings as data fields", "field", False,
     ["AccountSid", "sails.sid", "SAPISID", "incremental_authorization", "checkout_session"]),
    ("one-time codes after any word", "field", True, ["oneTimeCode", "twoFactorCode", "2fa_code", "login_code", "accessCode"]),
    ("recovery codes and links", "field", True,
     ["recoveryCodes", "backup_codes", "passwordResetLink", "magic_link", "recovery_url"]),
    ("two-factor trust and challenge ids", "field", True,
     ["twoFactorTrustId", "mfa_challenge_id", "2faTrustId", "tfaChallengeId", "otpTrustId", "totp_challenge_id"]),
    ("tickets a platform hands out in place of a token", "field", True,
     ["jsapi_ticket", "jsapiTicket", "component_verify_ticket", "suite_ticket", "verifyTicket"]),
    ("tickets of other things", "field", False, ["ticket", "ticketId", "trainTicket", "supportTickets", "ticket_no"]),
    ("trust and challenge ids of no login factor", "field", False, ["TrustId", "challengeId", "quizChallengeId"]),
    ("a token passed as a hint", "field", True, ["id_token_hint", "idTokenHint", "refresh_token_hint", "jwtHint"]),
    ("hints that carry no token", "field", False, ["login_hint", "token_type_hint", "passwordHint"]),
    ("a field holding a whole Authorization header", "field", True,
     ["authorization_header", "authHeader", "authorizationValue", "proxy_authorization_header", "x_forwarded_authorization"]),
    ("content-encryption keys", "field", True, ["encryption_cek", "cek", "wrappedDek", "contentKey", "kek"]),
    ("cipher keys, their names holding digits", "field", True, ["sm4Key", "sm4_key", "SM4_KEY", "des3Key", "aes256Key",
                                                                "macKey", "cmac_key"]),
    ("a vendor's service key", "field", True, ["tencentLbsKey", "baiduMapKey", "googleMapsKey", "amap_web_key"]),
    ("keys that are no vendor's secret", "field", False, ["stripe_publishable_key", "googlePublicKey", "partitionKey", "S3Key"]),
    ("a secret camel-case name written in lower case", "field", True, ["_dynsessconf", "x-apisign", "mchsign", "usertokenstore"]),
    ("one lower-case word that only holds the letters", "field", False,
     ["reassessment", "passwordless", "tokenizer", "design", "compass"]),
    ("a switch right before a credential word", "header", False,
     ["Access-Control-Allow-Credentials", "corsAllowCredentials", "withCredentials", "proxyIncludeCookies"]),
    ("ids of credentials", "field", False, ["credentialId", "apiKeyGuid", "accessTokenId", "webhookSecretUuid", "signingKeyId"]),
    ("ids that are the credential", "field", True, ["sessionId", "AccessKeyId", "secret_id", "JSESSIONID"]),
    ("settings about a secret", "field", False,
     ["selfServicePasswordReset", "sessionReplay", "password_management", "session_affinity"]),
    ("OAuth inside a longer name", "field", False, ["OAuthScopes", "OAuthClientId", "oAuth2ClientApplication", "OAuthApp"]),
    ("names once decided whole, now by their words", "field", False,
     ["accountIdsWithNewAuth", "usersWithoutPassword", "tokenUsagePerModel", "tokensPerMinute", "authTypeSet",
      "authorizationResponseCode", "emailSignature", "forumSignature"]),
    ("keys once decided whole, now by their words", "field", True,
     ["NwkSKey", "AppSKey", "SNwkSIntKey", "FNwkSIntKey", "NwkSEncKey", "sKey"]),
    # Names of real API specs that name, count or configure a secret without holding it (D26).
    ("a secret or key kept by a vault service, named", "field", False,
     ["SecretsManagerSecretId", "secretManagerStoredApiKey", "SecretsManagerOracleAsmSecretId", "kmsEncryptionKey",
      "gcp_kms_signing_key"]),
    ("the key right after a vault service stays unclear", "field", True,
     ["secretsManagerKey", "SecretsManagerKeys", "secret_manager_key"]),
    ("handles, cursors and delimiters named before a token", "field", False,
     ["ExecuteToken", "rewriteToken", "consistencyToken", "dataSourceSeparatorToken", "nextWaitToken",
      "userInputTokenDistribution"]),
    ("tokens beside them that the names table keeps secret", "field", True,
     ["BlockToken", "action_token", "RotationToken", "refreshToken"]),
    ("signatures that are no cryptographic one, and key usages", "field", False,
     ["slotTypeSignature", "parentIntentSignature", "ModelSignature", "yaraRuleSignature", "witnessSignature",
      "keyCertSign", "crlSign"]),
    ("signatures that stay secret", "field", True,
     ["tokenSignature", "UploadPolicySignature", "requestSignature", "userSignature"]),
    ("auth before other words stays secret: a ticket, an assertion, a signature of it", "field", True,
     ["authTicket", "authAssertion", "authSig", "authString", "AuthPayload", "AuthResponseValue"]),
    ("settings named ...Auth stay masked: other APIs' *_auth hold the credential", "field", True,
     ["IAMAuth", "SaslScram512Auth", "mutualTlsAuth", "saslAuth", "user_auth"]),
    ("the id of a kept secret stays masked as secret_id does", "field", True,
     ["SecretId", "UserSecretId", "KeyCacheSecretId"]),
    ("yes-or-no flags led by a word that switches", "field", False,
     ["disallowCompromisedCredentials", "denyTokens", "keepSessionAlive", "ExpirePasswords", "endSession",
      "onlyCountKeyBytes", "ReturnConnectionPasswordEncrypted"]),
    ("where, how and of what a secret is found", "field", False,
     ["secretPaths", "jwtLocations", "allowedSignatureAlgorithms", "tokenUrls", "passwordChangeInterval",
      "sessionTemplate", "EncryptionKeyCheckValue", "secretVersionForClientSecret", "publicKeyPem",
      "sessionTokenSiteKeys"]),
    ("card cryptograms", "field", True, ["ApplicationCryptogram", "AuthRequestCryptogram", "cardCryptogram"]),
]


def core_reads(name, role):
    """The core's verdict where it shows one: a body field or a header in the report; a cookie name
    as detect-login reads a Set-Cookie line (the rule itself)."""
    from zorvat.recorder import _normalize

    if role == "field":
        return core_masks(name)
    if role == "header":
        return core_header_masks(name)
    return _normalize._is_secret_name(name, "cookie")


def recorder_stores_masked(name, role):
    """What the recorder stores for a cookie of that name (in Cookie and in Set-Cookie), or for a
    header of that name."""
    from zorvat.recorder import _normalize

    if role != "cookie":
        return recorder_masks(name)
    sent = _normalize.filter_request_headers({"Cookie": f"{name}=v-0417; theme=dark"})
    got = _normalize.extract_response_headers({"Set-Cookie": f"{name}=v-0417; Path=/; HttpOnly"})
    return sent == {"Cookie": "***"} and got == {"Set-Cookie": "***"}


@pytest.mark.parametrize("label, role, secret, names", NAME_CLASSES, ids=[c[0] for c in NAME_CLASSES])
def test_each_class_of_names_through_the_core_the_recorder_and_the_runtime(label, role, secret, names):
    assert len(names) >= 3
    expected = {n: secret for n in names}
    assert {n: core_reads(n, role) for n in names} == expected
    if role == "field" or role == "header" and all(map(header_shaped, names)):
        assert {n: runtime_masks(n, role) for n in names} == expected
    # A header or cookie is stored masked by the recorder; a secret field's name is secret as a
    # header too, and a name ordinary as a header is ordinary as a field. (The recorder stores a
    # Cookie line masked whole, an ordinary cookie's too.)
    if secret or role == "header":
        assert {n: recorder_stores_masked(n, role) for n in names} == expected
    if role == "header" and not secret:
        assert {n: core_masks(n) for n in names} == expected


def test_the_readers_agree_on_every_name_in_every_role():
    """The core's rule, the report (a body field, a header), the recorder (a stored header) and the
    generated runtime's copy judge each name alike in each role."""
    from zorvat.recorder import _normalize

    names = sorted({n for n, _ in ALL_NAMES} | {n for c in NAME_CLASSES for n in c[3]})
    rule = {role: {n: _normalize._is_secret_name(n, role) for n in names} for role in ("field", "header", "cookie")}
    assert {n: runtime_masks(n) for n in names} == rule["field"]
    assert {n: runtime_masks(n, "header") for n in names if header_shaped(n)} == \
        {n: v for n, v in rule["header"].items() if header_shaped(n)}
    assert {n: core_masks(n) for n in names} == rule["field"]
    assert {n: core_header_masks(n) for n in names} == rule["header"]
    assert {n: recorder_masks(n) for n in names} == rule["header"]
    # A header or cookie name only adds secrets to a field's: AccountSid, connect.sid.
    assert [n for n in names if rule["field"][n] and not rule["header"][n]] == []
    assert rule["header"] == rule["cookie"]
    with pytest.raises(ValueError, match="role must be"):
        _normalize._is_secret_name("token", "query")


# Characters a random name is made of, by class: ASCII letters of both cases, ASCII digits, digits of
# other scripts and superscripts (str.isdigit), letters beyond ASCII of both cases and of scripts
# without case, a combining mark, and the marks that split words.
UNICODE_DIGITS = "\u00b2\u00b3\u00b9\u0663\u0969\uff13\u2464\u0e53\u1813"  # ² ³ ¹ ٣ ३ ３ ⑤ ๓ ᠓
UNICODE_LETTERS = "\u00e9\u00df\u03a9\u03c9\u0416\u0436\u4e2d\u5bc6\u7801\uff21\u0301\u00aa"  # é ß Ω ω Ж ж 中 密 码 Ａ ◌́ ª
SEPARATORS = "-_. [].:/"


def random_name(rng, words):
    parts = []
    for _ in range(rng.randint(1, 4)):
        kind = rng.random()
        if kind < 0.45:
            w = rng.choice(words)
            parts.append(w.capitalize() if rng.random() < 0.4 else w.upper() if rng.random() < 0.1 else w)
        elif kind < 0.6:
            parts.append("".join(rng.choice("0123456789") for _ in range(rng.randint(1, 3))))
        elif kind < 0.75:
            parts.append("".join(rng.choice(UNICODE_DIGITS) for _ in range(rng.randint(1, 2))))
        elif kind < 0.9:
            parts.append("".join(rng.choice(UNICODE_LETTERS) for _ in range(rng.randint(1, 2))))
        else:
            parts.append("".join(rng.choice("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ")
                                 for _ in range(rng.randint(1, 5))))
        if rng.random() < 0.5:
            parts.append(rng.choice(SEPARATORS))
    return "".join(parts)


def test_the_runtime_reads_random_names_as_the_core_in_every_role():
    """Random names of table words, digits and letters of every Unicode class (pass50², token٣,
    Secretº), as a field and as a header: the generated runtime's failure messages mask what the
    core's rule calls secret, and only that."""
    import random

    from zorvat.recorder import _normalize

    seed = int(os.environ.get("ZORVAT_TEST_SEED", 73_2026))
    rng = random.Random(seed)
    table = Path(__file__).resolve().parents[2] / "src" / "zorvat" / "base" / "secret_rule.txt"
    words = sorted({line.split(":")[0].strip() for line in table.read_text(encoding="utf-8").split("[words]")[1]
                    .split("\n[")[0].splitlines() if ":" in line and not line.startswith("#")})
    assert len(words) > 200
    names = ["pass50\u00b2", "token\u0663", "pin\uff13", "\u00b2pass", "apiKey\u00b9", "Secret\u00aa"] + \
        [random_name(rng, words) for _ in range(8_000)]
    differ = [(n, role) for n in names for role in ("field", "header") if role == "field" or header_shaped(n)
              if _normalize._is_secret_name(n, role) != runtime_masks(n, role)]
    assert differ == [], f"seed {seed}"
    # A number of any script after a word is a version of it, as after "pass50".
    assert [_normalize._is_secret_name(n) for n in ("pass50\u00b2", "token\u0663", "pin\uff13")] == [True] * 3


AUTHORIZATION_HEADERS = next(c[3] for c in NAME_CLASSES if c[0] == "Authorization under another header name")


@pytest.mark.parametrize("name", AUTHORIZATION_HEADERS)
def test_auth_import_keeps_authorization_under_another_name_and_masks_it(name):
    """`auth-import --auth-only` keeps the header as auth material, and its summary shows no more of
    the value than of an Authorization header."""
    from zorvat.analyzer import drovik

    assert drovik._is_auth_header(name, keep_accept=False)
    material = drovik.filter_auth_material(headers=[(name, "Bearer opaque-0417-abcdefgh"), ("Accept-Language", "en")],
                                           cookie_values=[], preserve_request_headers=False)
    assert list(material["headers"]) == [name]
    assert drovik._mask_value(name, "Bearer opaque-0417-abcdefgh") == "Bearer ***efgh"


SESSION_COOKIES = next(c[3] for c in NAME_CLASSES if c[0].startswith("a session cookie"))


@pytest.mark.parametrize("cookie, password", [(c, "right-pass") for c in SESSION_COOKIES] + [("theme", "first-try")])
def test_detect_login_reads_a_set_cookie_name_as_a_cookie(tmp_path, cookie, password):
    """Of two logins answered alike, the one whose answer sets a session cookie hands out the
    credential and is the login; a cookie of no session leaves the first."""
    from helpers.login_calls import json_login, record_session
    from zorvat.analyzer import tessurm

    db = str(tmp_path / "recordings.db")
    plain = {"code": 0, "data": {"ok": True}}
    sid = record_session(db, [
        json_login(1, "/api/login", body={"username": "alice", "password": "first-try"}, response_body=plain),
        json_login(2, "/api/login", body={"username": "alice", "password": "right-pass"}, response_body=plain,
                   response_headers={"Set-Cookie": f"{cookie}=s%3A9f8e7d6c5b4a39281706; Path=/; HttpOnly"}),
    ])
    assert tessurm.detect_login_chain(db, sid)["password"] == password


SPEC_VERDICTS = Path(__file__).resolve().parents[2] / "bench" / "secret_names_on_specs.tsv"


@pytest.mark.parametrize("reader", [core_masks, runtime_masks])
def test_the_secrets_read_by_hand_on_real_specs_stay_masked(reader):
    """Every name of the hand-read samples of bench/secret_names_on_specs.py read as a secret, or as
    unclear (ordinary in its API, a credential in others), is masked by the core and by the runtime."""
    rows = [line.split("\t") for line in SPEC_VERDICTS.read_text(encoding="utf-8").splitlines()
            if line and not line.startswith("#")]
    assert len(rows) >= 300 and {r[1] for r in rows} == {"secret", "ordinary", "ambiguous"}
    assert [r[0] for r in rows if r[1] != "ordinary" and not reader(r[0])] == []
