"""What people read masks secrets: one recording holding a password, tokens in a
response body and in a query, and secret headers; every output made from it
(link view, run diff, run report, document prose, dependency listing) shows
none of their values."""

import json

import pytest

from helpers import commands
from helpers.recordings import call, make_session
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


@pytest.mark.parametrize("name, secret", [
    ("password", True), ("oldPwd", True), ("passwd", True), ("clientSecret", True), ("accessToken", True),
    ("refresh_token", True), ("api_key", True), ("apiKey", True), ("X-Api-Key", True), ("credentials", True),
    ("private_key", True), ("privateKey", True),
    ("username", False), ("keyword", False), ("author", False), ("pageNo", False), ("private", False),
])
def test_one_rule_for_body_fields_and_query_names(name, secret):
    from zorvat.analyzer import quorley

    raw = quorley._build_request_raw({"method": "POST", "path": "/p", "query_params": {name: "v1"},
                                      "request_body": {name: {"inner": "v2"}, "flag": True}})
    assert ("v1" not in raw and "v2" not in raw) is secret
    assert ("v1" in raw and "v2" in raw) is not secret
