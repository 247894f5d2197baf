"""What a session already knows: a value the masking gate masked once while a command read a
session's calls (a login's secret, a token's answer, a cookie) is masked wherever it stands again in
that command's outputs, whatever surrounds it; and the run diff's own texts (business message,
false-200 detail) pass the gate. The values are planted in shapes the issue does not name."""

import base64
import json

import pytest
import yaml

from helpers import commands
from helpers.recordings import call, make_session

# The run's own secrets, each masked once by the gate in a call of the session.
PASSCODE = "Vq4-lantern-8812"            # a login form's "passcode" field
ACCESS = "tkA7f3Qz90LmXw2Rv5"            # the token's answer, "access_token"
REFRESH = "rf-8b3f2a91c04d77e6ZZq"        # the token's answer, "refresh_token"
COOKIE = "c9e7d1b2a0f3e4d5"               # a Set-Cookie of the login's answer
BASIC = "svc-robot:Kp9!mirror-551"        # an Authorization header sent in a body's text
# The diff's business message quotes secrets by their shape: a JWT and a pair.
JWT = "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJxYSJ9.bXNnLXNpZ25hdHVyZQ"
MSG_KEY = "mk-3e5a7c9b1d"
# An ordinary word and a count masked under secret names stay ordinary elsewhere.
ORDINARY = ["disabled", "4321"]

PLANTED = [PASSCODE, ACCESS, REFRESH, COOKIE, "Kp9!mirror-551", JWT, MSG_KEY,
           REFRESH[:12], REFRESH[-13:]]

LOGIN_TEST = "tests/test_auth.py::test_login"
# A parametrized name holding the passcode, and a failure text quoting the values in prose.
PARAM_TEST = f"tests/test_auth.py::test_login_as[qa-{PASSCODE}]"
REFRESH_TEST = "tests/test_auth.py::test_refresh"
LONGREPR = (
    f"E   AssertionError: session for qa rejected, sent {PASSCODE} twice\n"
    f"E   Authorization went out as {ACCESS}; cookie {COOKIE} had expired\n"
    f"E   ログイン失敗 qa/{PASSCODE}\n"
    f"E   AssertionError: assert '{REFRESH[:12]}...{REFRESH[-13:]}' == 'rf-8b3f2a91c...04d77e6ZZx'\n"
    "E     Skipping 12 identical leading characters in diff, use -v to show\n"
    f"E     - {REFRESH[-13:-1]}x\n"
    f"E     + {REFRESH[-13:]}\n"
)


def recorded(test_id=None):
    auth_value = "Basic " + base64.b64encode(BASIC.encode()).decode()
    return [
        call("POST", "/api/auth/session", test_id=test_id and LOGIN_TEST,
             request_body={"user": "qa", "passcode": PASSCODE, "auth": "disabled", "pin": "4321"},
             response_body={"code": 0, "data": {"access_token": ACCESS, "refresh_token": REFRESH}},
             response_headers={"Set-Cookie": f"SID={COOKIE}; Path=/; HttpOnly"}),
        # The same values under ordinary names, in a later call: shown by the gate, known by the run.
        call("POST", "/api/audit/note", test_id=test_id and REFRESH_TEST,
             request_body={"note": f"relayed {ACCESS} for qa", "count": 4321, "state": "disabled"},
             response_body={"code": 0, "data": {"echo": f"last login with {PASSCODE}",
                                                "relay": f"proxy said: Authorization: {auth_value}"}}),
        # A failed answer whose message quotes secrets: the diff shows it.
        call("GET", "/api/profile", test_id=test_id and PARAM_TEST,
             response_body={"code": 7 if test_id else 0,
                            "msg": f"token {JWT} refused, api_key={MSG_KEY}, sid {COOKIE}, error"}),
    ]


def report_page(capsys, path, session_id, out):
    """The page `analyze report` writes for a session, through the command line."""
    status, _, err = commands.run_cli(capsys, "analyze", "report", "--db", path, "--session-id",
                                      str(session_id), "-o", str(out))
    assert status == 0, err
    return out.read_text(encoding="utf-8")


def test_a_value_masked_once_is_masked_wherever_it_stands_again_in_every_output(tmp_path, capsys):
    path = str(tmp_path / "recordings.db")
    base = make_session(path, recorded(), name="baseline")
    run = make_session(path, recorded(test_id=True), name="run-1", outcomes=[
        {"test_id": LOGIN_TEST, "outcome": "failed", "when_phase": "call", "longrepr": LONGREPR},
        {"test_id": PARAM_TEST, "outcome": "failed", "when_phase": "call", "longrepr": "E  assert 7 == 0"},
        {"test_id": REFRESH_TEST, "outcome": "passed", "when_phase": "call"},
    ])

    def cli(*argv):
        status, out, err = commands.run_cli(capsys, *argv)
        assert status == 0, err
        return out + err

    outputs = {}
    report = tmp_path / "report.html"
    cli("analyze", "report", "--db", path, "--session-id", str(run.session_id), "-o", str(report),
        "--baseline-session-id", str(base.session_id), "--include-diff")
    outputs["report"] = report.read_text(encoding="utf-8")
    outputs["diff"] = cli("analyze", "diff", "--db", path, "--baseline-session", str(base.session_id),
                          "--run-session", str(run.session_id), "--env-yaml", str(tmp_path / "none.yaml"))
    for cid in run.call_ids:
        outputs[f"links {cid}"] = cli("analyze", "links", "--db", path, "--call-id", str(cid))
        outputs[f"links --json {cid}"] = cli("analyze", "links", "--db", path, "--call-id", str(cid), "--json")
    assert {k: [v for v in PLANTED if v in text] for k, text in outputs.items()} == {k: [] for k in outputs}
    # What the outputs still show: the diff's issue, the card's own words, ordinary words and counts.
    diff = json.loads(outputs["diff"])
    issues = [i for ep in diff["endpoints_with_issues"] for c in ep["calls"] for i in c["issues"]]
    assert {i["kind"] for i in issues} >= {"false_positive_200", "code_mismatch"}
    assert "ログイン失敗 qa/***" in outputs["report"] and "test_login_as[qa-***]" in outputs["report"]
    assert all(word in outputs["report"] and word in outputs["links --json %d" % run.call_ids[1]]
               for word in ORDINARY)


def test_the_case_data_of_a_project_is_known_to_its_exports_and_the_push(tmp_path, capsys):
    """The exports and the push read a project's cases: a secret their data holds (masked there by
    the gate) is masked in the titles, preconditions and steps that quote it."""
    from helpers.login_catalog import export_texts
    from zorvat.integrations import farrowet

    root = tmp_path / "api_tests"
    (root / "auth" / "testdata").mkdir(parents=True)
    cases = [{"case_id": 1, "desc": f"以 qa/{PASSCODE} 登录", "test_type": "positive",
              "precondition": f"会话 cookie 为 {COOKIE}",
              "body": {"user": "qa", "passcode": PASSCODE, "sessionCookie": COOKIE},
              "test_steps": [f"POST /api/auth/session with {PASSCODE}"]}]
    (root / "auth" / "testdata" / "login.yaml").write_text(yaml.safe_dump(cases, allow_unicode=True),
                                                           encoding="utf-8")
    (tmp_path / "zorvat.yaml").write_text(yaml.safe_dump({"vantrel": {"api": {
        "base_url": "http://127.0.0.1:9", "case_create_path": "/cases"}}}), encoding="utf-8")
    outputs = export_texts(root, tmp_path / "out")
    assert farrowet.push(root, False) == 0
    outputs["dry run"] = capsys.readouterr().out
    assert {k: [v for v in (PASSCODE, COOKIE) if v in t] for k, t in outputs.items()} == {k: [] for k in outputs}
    assert "qa/***" in outputs["markdown"]


def test_what_one_run_learned_is_known_to_that_run_only(tmp_path, capsys):
    """Known values live as long as one command's run: a second session that holds the same text
    under ordinary names only shows it, after a report of the first learned it."""
    path = str(tmp_path / "recordings.db")
    first = make_session(path, recorded(test_id=True), name="run-1")
    second = make_session(path, [call("GET", "/api/echo", test_id=REFRESH_TEST,
                                      response_body={"code": 0, "data": {"echo": PASSCODE}})],
                          name="run-2", outcomes=[{"test_id": REFRESH_TEST, "outcome": "passed", "when_phase": "call"}])
    for session, shown in ((first, False), (second, True)):
        page = report_page(capsys, path, session.session_id, tmp_path / f"report-{session.session_id}.html")
        assert (PASSCODE in page) is shown


def test_a_known_value_of_the_shortest_length_is_found_at_every_offset(tmp_path, capsys):
    """The page is searched for known values a few bytes at a time: a value of the shortest kept
    length stands in a later text after 0 to 11 bytes of other text (every offset a search by
    steps could miss), once in a sentence and once glued to other letters."""
    short = "Q7x-kL2m"  # 8 characters: the shortest value kept
    path = str(tmp_path / "recordings.db")
    calls = [call("POST", "/api/auth/session", test_id=LOGIN_TEST,
                  request_body={"user": "qa", "passcode": short}, response_body={"code": 0})]
    for pad in range(12):
        calls.append(call("POST", "/api/audit/note", test_id=REFRESH_TEST,
                          request_body={"note": "n" * pad + short, "again": "w" * pad + f" said {short}."},
                          response_body={"code": 0}))
    run = make_session(path, calls, name="run-1", outcomes=[
        {"test_id": LOGIN_TEST, "outcome": "passed", "when_phase": "call"},
        {"test_id": REFRESH_TEST, "outcome": "passed", "when_phase": "call"}])
    page = report_page(capsys, path, run.session_id, tmp_path / "report.html")
    assert short not in page and short.lower() not in page
    assert all("n" * pad + "***" in page for pad in range(1, 12))


@pytest.mark.parametrize("known, later", [
    # a piece of a known value ends at a quote the output escapes: the run stops before its backslash
    ('SESSION=Qk12v0z, api_key = "Qk12v1z"', 'E   api_key = "***"'),
    # a run that starts inside a \u escape: the text's escape differs from the known value's
    ('Zq\u0001line2-Zq9', 'saw \u0011line2-Zq9 there'),
])
def test_a_known_run_in_a_json_output_keeps_every_escape_whole(tmp_path, capsys, known, later):
    """The diff writes JSON: a run of a known value is masked with whole escapes (a quote's, a line
    break's, a \\u escape), so the output stays JSON and shows no piece of the value."""
    path = str(tmp_path / "recordings.db")
    base = make_session(path, [call("GET", f"/api/r/{n}", response_body={"code": 0, "msg": "ok"}) for n in (1, 2)],
                        name="baseline")
    run = make_session(path, [
        call("GET", "/api/r/1", test_id="t.py::t", request_headers={"Cookie": known},
             response_body={"code": 5, "msg": "no"}),
        call("GET", "/api/r/2", test_id="t.py::t", response_body={"code": 5, "msg": later}),
    ], name="run-1")
    status, out, err = commands.run_cli(capsys, "analyze", "diff", "--db", path, "--baseline-session",
                                        str(base.session_id), "--run-session", str(run.session_id),
                                        "--env-yaml", str(tmp_path / "none.yaml"))
    assert status == 0, err
    msgs = [c["msg"] for e in json.loads(out)["endpoints_with_issues"] for c in e["calls"]]
    assert "***" in msgs[-1] and "Qk12v1z" not in out and "line2-Zq9" not in msgs[-1] and "ne2-Zq" not in msgs[-1]


# A secret's element or map often carries a timestamp beside the secret (WS-Security's Created, a
# token's expiry): masked with it, but data, not a secret. Dates of the session stay shown.
SECURITY = ('<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" xmlns:w="urn:wsse"><s:Header>'
            '<w:UsernameToken><w:Username>svc_orders</w:Username><w:Password>Pw-7733-kettle</w:Password>'
            '<w:Created>{stamp}</w:Created></w:UsernameToken></s:Header><s:Body><Ping/></s:Body></s:Envelope>')


@pytest.mark.parametrize("stamp, later", [
    ("2026-12-14T12:05:35Z", ["2026-12-05", "2026-12-14T08:00:00Z", "2026-12-14T12:05:35Z"]),
    ("2026-12-14T12:05:35.120+08:00", ["2026-12-14T12:05:35.120+08:00", "2026-12-14 09:30:00"]),
    ("2026-12-14 12:05:35", ["2026-12-14 12:05:35", "2026-12-31"]),
    ("14/12/2026 12:05", ["14/12/2026 12:05", "14/12/2026"]),
    ("20261214T120535Z", ["20261214T120535Z"]),
    ("12:05:35.5", ["12:05:35.5"]),
    ("Thu, 31 Dec 2026 10:30:00 GMT", ["Thu, 31 Dec 2026 10:30:05 GMT", "Thu, 31 Dec 2026 10:30:00 GMT"]),
    ("Thursday, 31-Dec-26 10:30:00 -0500", ["Thursday, 31-Dec-26 10:30:00 -0500", "Thursday, 31-Dec-26"]),
    ("December 31, 2026", ["December 31, 2026 at noon"]),
    ("2026年12月14日 12:05:35", ["2026年12月05日", "2026年12月14日 08:00:00", "2026年12月"]),
    ("2026年12月14日", ["2026年12月05日", "2026年12月14日"]),
])
def test_a_date_or_time_masked_beside_a_secret_is_not_learned(tmp_path, capsys, stamp, later):
    path = str(tmp_path / "recordings.db")
    run = make_session(path, [
        call("POST", "/services/Orders", test_id=LOGIN_TEST, request_body_text=SECURITY.format(stamp=stamp),
             request_content_type="text/xml", response_body={"code": 0}),
        call("POST", "/api/auth/token", test_id=LOGIN_TEST, response_body={"code": 0, "data": {
            "token": {"value": ACCESS, "expiresAt": stamp}}}),
        call("GET", "/api/orders", test_id=REFRESH_TEST,
             response_body={"code": 0, "data": [{"id": n, "created": day} for n, day in enumerate(later)]}),
    ], name="run-1", outcomes=[{"test_id": LOGIN_TEST, "outcome": "failed", "when_phase": "call",
                                "longrepr": "E   " + " ".join(f"created {day}," for day in later) + f" sent {ACCESS}"}])
    page = report_page(capsys, path, run.session_id, tmp_path / "report.html")
    assert "Pw-7733-kettle" not in page and ACCESS not in page
    # Each later date stands whole in the answer's card and in the failure text.
    assert [day for day in later if page.count(day) < 2] == []


@pytest.mark.parametrize("cookie", [
    "remember-me=cWE6MTcwMDAwMDAwMDpzaWc; Max-Age=1209600; Expires=Thu, 31 Dec 2026 10:30:00 GMT; Path=/; HttpOnly",
    "remember-me=cWE6MTcwMDAwMDAwMDpzaWc;expires=Thu, 31-Dec-2026 10:30:00 GMT;path=/;secure;SameSite=Lax",
])
def test_a_cookie_header_is_learned_by_its_cookies_values(tmp_path, capsys, cookie):
    """A cookie header is masked whole; what it keeps secret is each cookie's value. Its
    attributes (an expiry date, a path, a flag) stay shown elsewhere: the Date header of every
    answer of that day, a sentence naming them."""
    path = str(tmp_path / "recordings.db")
    run = make_session(path, [
        call("POST", "/api/login", test_id=LOGIN_TEST, response_body={"code": 0},
             request_headers={"Cookie": f"SID={COOKIE}; lang=zh-CN"},
             response_headers={"Set-Cookie": cookie, "Date": "Thu, 31 Dec 2026 10:30:00 GMT"}),
        call("GET", "/api/orders", test_id=REFRESH_TEST, response_headers={"Date": "Thu, 31 Dec 2026 10:30:05 GMT"},
             response_body={"code": 0, "data": {"note": "Max-Age=1209600; Path=/; HttpOnly as usual",
                                                "echo": "cWE6MTcwMDAwMDAwMDpzaWc"}}),
    ], name="run-1", outcomes=[{"test_id": LOGIN_TEST, "outcome": "failed", "when_phase": "call",
                                "longrepr": f"E   cookie {COOKIE} expired at Thu, 31 Dec 2026 10:30:00 GMT"}])
    page = report_page(capsys, path, run.session_id, tmp_path / "report.html")
    assert COOKIE not in page and "cWE6MTcwMDAwMDAwMDpzaWc" not in page
    assert "Date: Thu, 31 Dec 2026 10:30:05 GMT" in page and "expired at Thu, 31 Dec 2026 10:30:00 GMT" in page
    assert "Max-Age=1209600; Path=/; HttpOnly as usual" in page


DIGEST_RESPONSE = "6629fae49393a05397450978507c4ef1"


@pytest.mark.parametrize("scheme, params", [
    ("Digest", f'username="qa-robot", realm="orders.example.com", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", '
               f'uri="/api/orders/page?pageNo=1", algorithm=MD5-sess, qop=auth, nc=00000001, cnonce="0a4f113b", '
               f'response="{DIGEST_RESPONSE}"'),
    ("OAuth", f'oauth_consumer_key="xvz1evFS4wEEPTGEFPHBog", oauth_signature_method="HMAC-SHA1", '
              f'oauth_timestamp="1318622958", oauth_signature="{DIGEST_RESPONSE}", oauth_version="1.0", '
              'oauth_callback="https://orders.example.com/api/orders/page?pageNo=1"'),
])
def test_a_credential_with_parameters_is_learned_by_its_proofs(tmp_path, capsys, scheme, params):
    """An Authorization header with parameters (RFC 7235) is masked whole; what it keeps secret is
    its proof, not the parameters that say what the request is: the address it signs and the
    realm stay shown on every card (the request line, the Host header) and in a sentence."""
    path = str(tmp_path / "recordings.db")
    run = make_session(path, [
        call("GET", "/api/orders/page", host="orders.example.com", query_params={"pageNo": "1"}, test_id=LOGIN_TEST,
             request_headers={"Authorization": f"{scheme} {params}"}, response_body={"code": 0}),
        call("GET", "/api/orders/page", host="orders.example.com", query_params={"pageNo": "2"}, test_id=REFRESH_TEST,
             response_body={"code": 0, "data": {"note": "signed for orders.example.com with HMAC-SHA1"}}),
    ], name="run-1", outcomes=[{"test_id": LOGIN_TEST, "outcome": "failed", "when_phase": "call",
                                "longrepr": f"E   answer {DIGEST_RESPONSE} refused"}])
    page = report_page(capsys, path, run.session_id, tmp_path / "report.html")
    assert DIGEST_RESPONSE not in page
    assert "GET /api/orders/page?pageNo=1 HTTP/1.1" in page and "GET /api/orders/page?pageNo=2 HTTP/1.1" in page
    assert "Host: orders.example.com" in page and "signed for orders.example.com with HMAC-SHA1" in page
