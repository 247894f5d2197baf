"""The run diff: calls matched endpoint by endpoint, the nine issue kinds, the
run-session resolution, the env.yaml contract and the `analyze diff` command."""

import json

import pytest

from helpers import commands
from helpers.recordings import call, make_session
from helpers.run_flow import BASE, record_flow
from zorvat.analyzer import cazzum
from zorvat.recorder import db


def run_cli(capsys, *args):
    return commands.run_cli(capsys, "analyze", "diff", *args)


def issue_kinds(report):
    return {(e["method"], e["path_template"]): [[i["kind"] for i in c["issues"]] for c in e["calls"]]
            for e in report["endpoints_with_issues"]}


@pytest.fixture(scope="module")
def flow(tmp_path_factory):
    return record_flow(tmp_path_factory.mktemp("flow") / ".zorvat" / "recordings.db")


def expected_flow_report(flow):
    b, r = flow.baseline_calls, flow.run_calls

    def result(step, method, path, issues, code=0, msg="", peer=True):
        return {"run_call_id": r[step], "method": method, "path": path, "status_code": 200, "code": code,
                "msg": msg, "baseline_call_id": b[step] if peer else None,
                "issues": [{"kind": k, "detail": d} for k, d in issues]}

    def endpoint(method, path, baseline, calls):
        return {"method": method, "path_template": path, "baseline_peer_count": baseline, "run_peer_count": 1,
                "calls": calls}

    return {
        "baseline_total": 6,
        "run_total": 6,
        "endpoints_with_issues": [
            endpoint("DELETE", BASE + "/delete", 0, [result("delete", "DELETE", BASE + "/delete", [
                ("not_in_baseline", "run exercised an endpoint absent from the baseline")], peer=False)]),
            endpoint("GET", BASE + "/export", 1, [result("export", "GET", BASE + "/export", [
                ("header_value_mismatch", [{"name": "x-tenant-id", "baseline_value": "1", "run_value": "2"}]),
                ("actor_mismatch", "baseline actor='admin' but run actor='user' — script likely missing "
                                   "api_session(role='admin')")])]),
            endpoint("POST", BASE + "/create", 1, [result("create", "POST", BASE + "/create", [
                ("code_mismatch", "code run=1001 baseline=0"),
                ("false_positive_200", "HTTP 200 but code=1001 != 0")], code=1001, msg="参数错误")]),
            endpoint("PUT", BASE + "/update", 1, [result("update", "PUT", BASE + "/update", [
                ("missing_request_fields", ["body.name"]),
                ("extra_request_fields", ["body.title"]),
                ("false_positive_200", "HTTP 200 but body msg looks like an error: 'record already exists'")],
                msg="record already exists")]),
        ],
        "missing_in_run": [{"method": "GET", "path_template": BASE + "/get", "baseline_call_ids": [b["get"]]}],
        "contract": {"code_path": "code", "success_value": 0},
        "baseline_session_id": flow.baseline_id,
        "run_session_id": flow.run_id,
    }


def test_recorded_run_against_its_baseline_gives_the_report(flow):
    report = cazzum.diff_sessions(flow.db_path, flow.baseline_id)
    assert report == expected_flow_report(flow)
    assert list(report) == list(expected_flow_report(flow))
    # Same through the calls as the store returns them.
    with db.get_connection(flow.db_path) as conn:
        base, run = db.get_api_calls(conn, flow.baseline_id), db.get_api_calls(conn, flow.run_id)
    expected = expected_flow_report(flow)
    del expected["baseline_session_id"], expected["run_session_id"]
    assert cazzum.build_report(base, run) == expected


def test_command_writes_the_report_file_or_prints_it(flow, capsys, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # no api_tests/env.yaml here: the built-in contract
    target = tmp_path / "new" / "dir" / "repair_report.json"
    status, out, err = run_cli(capsys, "--db", flow.db_path, "--baseline-session", str(flow.baseline_id),
                               "-o", str(target))
    assert (status, err) == (0, "") and out == f"Report written to: {target}\n"
    text = target.read_text(encoding="utf-8")
    assert text == json.dumps(expected_flow_report(flow), indent=2, ensure_ascii=False)

    status, out, err = run_cli(capsys, "--db", flow.db_path, "--baseline-session", str(flow.baseline_id),
                               "--run-session", "run-20261214-1200")
    assert status == 0 and out == text + "\n"


# The command writes the report from the JSON it keeps of each call, never
# from the report's Value: its text is what json.dumps gives for that Value.
@pytest.mark.parametrize("baseline, run, contract", [
    ([call()], [call()], ""),  # nothing listed, nothing missing
    ([call("POST", "/api/订单", request_body={"a": [{"b": 1}]}, request_headers={"X-A": ["1", "2"]},
           actor="admin"),
      call("GET", "/api/gone/7"), call("GET", "/api/gone/8")],
     [call("POST", "/api/订单", request_body={"c": "\t\"'\\"}, request_headers={"x-a": "3"},
           response_body={"code": 1.5, "msg": "参数 invalid\n"}),
      call("POST", "/api/订单", actor="admin"), call("DELETE", "/api/new")],
     "response_contract:\n  success:\n    type: business_code\n"
     "    success_value: {calls: [], on: 2026-01-01}\n"),
])
def test_command_text_is_the_json_of_the_report(recordings_db, capsys, tmp_path, baseline, run, contract):
    base = make_session(recordings_db, baseline, name="b").session_id
    make_session(recordings_db, run, name="run-1")
    env = tmp_path / "env.yaml"
    env.write_text(contract, encoding="utf-8")
    status, out, err = run_cli(capsys, "--db", recordings_db, "--baseline-session", str(base), "--env-yaml",
                               str(env))
    assert (status, err) == (0, "")
    code_path, success_value = cazzum._load_response_contract_defaults(str(env))
    report = cazzum.diff_sessions(recordings_db, base, "latest", code_path, success_value)
    assert out == json.dumps(report, indent=2, ensure_ascii=False, default=str) + "\n"


# ---- the diff itself ----------------------------------------------------------------

def c(method="GET", path="/api/x", status=200, body=None, **kw):
    kw.setdefault("id", None)
    return {"method": method, "path": path, "status_code": status, "response_body": body, **kw}


@pytest.mark.parametrize("run_call, peer_overrides, code_path, success, issues", [
    # a business error behind 200: the code detail wins over the message one
    (c(body={"code": 500, "msg": "操作失败"}), {}, "code", 0,
     [("code_mismatch", "code run=500 baseline=0"), ("false_positive_200", "HTTP 200 but code=500 != 0")]),
    (c(body={"code": 0, "msg": "参数不能为空"}), {}, "code", 0,
     [("false_positive_200", "HTTP 200 but body msg looks like an error: '参数不能为空'")]),
    # a text code never equals a number
    (c(body={"code": "0"}), {}, "code", 0,
     [("code_mismatch", "code run='0' baseline=0"), ("false_positive_200", "HTTP 200 but code='0' != 0")]),
    (c(body={"code": 1.0}), {"body": {"code": True}}, "code", 1, []),
    # no code checks without a code path; the message check stays
    (c(body={"code": 9, "message": "Unauthorized"}), {}, None, 0,
     [("false_positive_200", "HTTP 200 but body msg looks like an error: 'Unauthorized'")]),
    (c(body={"code": 9}), {}, "", 0, []),
    (c(body={"code": 9, "msg": "ok"}), {}, "code", None, [("code_mismatch", "code run=9 baseline=0")]),
    # a nested code path; a message of another kind is passed over
    (c(body={"data": {"status": 3}, "msg": 5, "error": "not found"}), {"body": {"data": {"status": 3}}},
     "data.status", 3, [("false_positive_200", "HTTP 200 but body msg looks like an error: 'not found'")]),
    (c(status=204, body=None), {}, "code", 0, [("status_mismatch", "run=204 baseline=200"),
                                                ("code_mismatch", "code run=None baseline=0")]),
    (c(status=404, body={"code": 0, "msg": "not found"}), {}, "code", 0,
     [("status_mismatch", "run=404 baseline=200")]),
    (c(status="201 "), {"status": 201.9, "body": None}, "code", 0, []),
    # request fields: names only; a list seen through its first element
    (c(query_params={"a": "2"}, request_body={"name": "x", "items": [{"sku": 1}, {"qty": 2}], "tags": ["t"]}),
     {"query_params": {"a": "1", "gone": "1"}, "request_body": {"name": "y", "items": []}, "body": None},
     "code", 0, [("missing_request_fields", ["query.gone"]),
                 ("extra_request_fields", ["body.items[].sku", "body.tags"])]),
    (c(query_params=["a"], request_body="a=1"), {"query_params": {"q": 1}, "body": None}, "code", 0,
     [("missing_request_fields", ["query.q"])]),
    # headers: skipped names, first list element, case, run-only headers
    (c(request_headers={"Authorization": "b", "Cookie": "c", "X-A": "1", " x-only ": "r", "X-B": 2}),
     {"request_headers": {"authorization": "a", "x-a": ["1", "2"], "X-B": "3", "x-c": None, "X-C": [], "": "e"},
      "body": None},
     "code", 0, [("missing_request_headers", [{"name": "x-c", "baseline_value": "[]"}]),
                 ("header_value_mismatch", [{"name": "x-b", "baseline_value": "3", "run_value": "2"}])]),
    # secret headers still compare as recorded, but their values show masked
    (c(request_headers={"X-Auth-Token": "run-tok", "X-Session-Id": "", "Accept": "b"}),
     {"request_headers": {"x-auth-token": "base-tok", "X-Api-Key": "k-1", "x-session-id": "s-1", "Accept": "a"},
      "body": None},
     "code", 0, [("missing_request_headers", [{"name": "x-api-key", "baseline_value": "***"}]),
                 ("header_value_mismatch", [{"name": "accept", "baseline_value": "a", "run_value": "b"},
                                            {"name": "x-auth-token", "baseline_value": "***", "run_value": "***"},
                                            {"name": "x-session-id", "baseline_value": "***", "run_value": ""}])]),
    (c(request_headers={"X-Auth-Token": "same"}), {"request_headers": {"X-Auth-Token": "same"}, "body": None},
     "code", 0, []),
    # actor: only a non-empty baseline actor is checked
    (c(actor=None), {"actor": "", "body": None}, "code", 0, []),
    (c(), {"actor": "admin", "body": None}, "code", 0,
     [("actor_mismatch", "baseline actor='admin' but run actor=None — script likely missing "
                         "api_session(role='admin')")]),
])
def test_one_run_call_against_its_peer(run_call, peer_overrides, code_path, success, issues):
    peer = c(id=1, body={"code": 0})
    for k, v in peer_overrides.items():
        peer["response_body" if k == "body" else "status_code" if k == "status" else k] = v
    report = cazzum.build_report([peer], [dict(run_call, id=2)], code_path, success)
    assert report["contract"] == {"code_path": code_path, "success_value": success}
    got = [(i["kind"], i["detail"]) for e in report["endpoints_with_issues"] for i in e["calls"][0]["issues"]]
    assert got == issues


def test_endpoints_group_by_method_and_template_and_pick_one_peer():
    baseline = [c("GET", "/api/orders/4", 500, id=4), c("get", "/api/orders/9", 404, id=9),
                c("POST", "/api/orders", 500, id=10), c("POST", "/api/orders", 201, id=11),
                c("POST", "/api/orders", 200, id=12), c("DELETE", "/api/items/1", id=13),
                c("DELETE", "/api/items/2", id=14)]
    run = [c("Get", "/api/orders/77", 404, id=20), c("GET", "/api/orders/78", 200, id=21),
           c("POST", "/api/orders", 201, id=22), c("POST", "/api/orders", 201, id=23),
           c("PATCH", "/api/z", 200, body={"code": 1}, id=24)]
    report = cazzum.build_report(baseline, run)
    assert (report["baseline_total"], report["run_total"]) == (7, 5)
    orders, patch = report["endpoints_with_issues"]  # POST matches its 201 peer entirely: left out
    assert (orders["method"], orders["path_template"]) == ("GET", "/api/orders/{order_id}")
    assert (orders["baseline_peer_count"], orders["run_peer_count"]) == (2, 2)
    # no 2xx baseline call: the last one is the peer; every run call listed, in run order
    assert [(x["run_call_id"], x["method"], x["baseline_call_id"]) for x in orders["calls"]] == [
        (20, "Get", 9), (21, "GET", 9)]
    assert [x["issues"] for x in orders["calls"]] == [
        [], [{"kind": "status_mismatch", "detail": "run=200 baseline=404"}]]
    assert patch["calls"][0]["issues"] == [
        {"kind": "not_in_baseline", "detail": "run exercised an endpoint absent from the baseline"},
        {"kind": "false_positive_200", "detail": "HTTP 200 but code=1 != 0"}]
    assert report["missing_in_run"] == [
        {"method": "DELETE", "path_template": "/api/items/{item_id}", "baseline_call_ids": [13, 14]}]

    assert cazzum.build_report([], []) == {"baseline_total": 0, "run_total": 0, "endpoints_with_issues": [],
                                           "missing_in_run": [], "contract": {"code_path": "code",
                                                                              "success_value": 0}}
    # absent fields are neutral; an empty peer gives no baseline id
    odd = cazzum.build_report([{}], [{"status_code": 500}], code_path=None, success_value=None)
    assert odd["endpoints_with_issues"] == [{"method": "", "path_template": "", "baseline_peer_count": 1,
                                             "run_peer_count": 1, "calls": [{
                                                 "run_call_id": None, "method": None, "path": None,
                                                 "status_code": 500, "code": None, "msg": "",
                                                 "baseline_call_id": None, "issues": [{
                                                     "kind": "status_mismatch", "detail": "run=500 baseline=0"}]}]}]


@pytest.mark.parametrize("body, shown_msg", [
    # a URL's password, a Bearer token and an api_key pair in a business message
    ({"code": 0, "msg": "mirror https://ci:Mp-77x1q@git.example/r failed"},
     "mirror https://ci:***@git.example/r failed"),
    ({"code": 0, "errMsg": "denied: Authorization Bearer 7c1f0a9e2b4d6f81 expired"},
     "denied: Authorization Bearer *** expired"),
    ({"code": 2, "message": "error: api_key=ak-55f1e0 invalid"}, "error: api_key=*** invalid"),
])
def test_the_diff_shows_its_own_texts_through_the_gate(body, shown_msg):
    """A run call's business message, its false-200 detail and a code given as text show what the
    gate masks as every other output does (D53); the comparisons still read them as recorded."""
    peer = c(id=1, body={"code": 0})
    result = cazzum._diff_call(c(id=2, body=body), peer, "code", 0)
    text = json.dumps(result, ensure_ascii=False)
    assert result["msg"] == shown_msg
    assert [s for s in ("Mp-77x1q", "7c1f0a9e2b4d6f81", "ak-55f1e0") if s in text] == []
    assert any(i["kind"] == "false_positive_200" for i in result["issues"])
    coded = cazzum._diff_call(c(id=3, body={"code": "session=Sx9-4471ab", "msg": "ok"}), peer, "code", 0)
    assert coded["code"] == "session=***" and "Sx9-4471ab" not in json.dumps(coded["issues"])


def test_the_single_steps_of_the_diff_are_module_functions():
    a, b = c("get", "/api/orders/7", 500, id=1), c("GET", "/api/orders/9", 201, id=2)
    post = c("POST", "/api/orders", id=3)
    assert cazzum._key_for(a) == ("GET", "/api/orders/{order_id}")
    groups = cazzum._group_by_endpoint([post, a, b])
    assert list(groups) == [("POST", "/api/orders"), ("GET", "/api/orders/{order_id}")]
    assert groups[("GET", "/api/orders/{order_id}")][1] is b
    assert cazzum._pick_baseline_peer([a, b]) is b and cazzum._pick_baseline_peer([]) is None
    result = cazzum._diff_call(c("GET", "/api/orders/8", 200, id=5), a, "code", 0)
    assert (result["baseline_call_id"], result["issues"]) == (1, [
        {"kind": "status_mismatch", "detail": "run=200 baseline=500"}])
    assert cazzum._diff_call(b, None, None, None)["issues"][0]["kind"] == "not_in_baseline"
    assert cazzum._response_code_from_body({"data": {"status": 3}}, "data.status") == 3
    assert cazzum._response_code_from_body({"code": 1}, None) is None
    assert cazzum._response_msg({"msg": 1, "message": "bad"}) == "bad"
    assert cazzum._looks_like_failure_msg("No Error") and not cazzum._looks_like_failure_msg("")
    names = {"body.x"}
    assert cazzum._flatten({"name": "n", "items": [{"sku": 1}, {"qty": 2}], "tags": ["a"]}, "body", names) is None
    assert names == {"body.x", "body.name", "body.items", "body.items[].sku", "body.tags"}
    assert cazzum._request_field_names({"query_params": {"q": 1}, "request_body": {"a": {"b": 1}}}) == {
        "query.q", "body.a", "body.a.b"}
    assert cazzum._request_headers({"request_headers": {"X-A": "1", "Cookie": "c", " x-a ": ["2", "3"], "B": None}}) == {
        "x-a": "2", "b": ""}
    with pytest.raises(TypeError, match="call"):
        cazzum._key_for([1])


@pytest.mark.parametrize("args, error, message", [
    (([1], []), TypeError, "baseline_calls"),
    (([], "x"), TypeError, "run_calls"),
    (([], [], 5), TypeError, "code_path"),
    (([c()], [c(status="abc")]), ValueError, "invalid literal for int() with base 10: 'abc'"),
])
def test_arguments_of_the_wrong_kind(args, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        cazzum.build_report(*args)


# Calls given directly: a status that is no number fails the diff as comparing
# endpoint after endpoint would, only where the peer choice or a run call reads
# it, the first endpoint in key order first. Read from the store, such a status
# is no status (one odd row never breaks a session), so the diff goes through.
@pytest.mark.parametrize("baseline, run, error", [
    ([c("GET", "/a", "x1")], [c("GET", "/b")], None),                       # baseline only: never read
    ([c("GET", "/a"), c("GET", "/a", "x1")], [c("GET", "/a")], None),       # after the 2xx peer
    ([c("GET", "/a", 500), c("GET", "/a", "x1")], [c("GET", "/a")], "x1"),  # before any 2xx
    ([c("GET", "/b", "x1")], [c("GET", "/b", "x2"), c("GET", "/a", "x3")], "x3"),
    ([c("GET", "/a", "x1")], [c("GET", "/a", "x2")], "x1"),
    ([c("GET", "/a")], [c("GET", "/a"), c("GET", "/a", "x2"), c("GET", "/a", "x3")], "x2"),
])
def test_a_status_that_is_no_number(recordings_db, baseline, run, error):
    ids = [make_session(recordings_db, [call(x["method"], x["path"], status_code=x["status_code"]) for x in calls],
                        name=name).session_id for name, calls in (("baseline", baseline), ("run-1", run))]
    assert cazzum.diff_sessions(recordings_db, *ids)["run_total"] == len(run)
    if error is None:
        assert cazzum.build_report(baseline, run)["run_total"] == len(run)
    else:
        with pytest.raises(ValueError, match=f"'{error}'"):
            cazzum.build_report(baseline, run)


# ---- sessions -------------------------------------------------------------------------

@pytest.fixture
def sessions_db(recordings_db):
    ids = {}
    for name, created in [("baseline", "2026-01-01 10:00:00"), ("run-a", "2026-01-02 10:00:00"),
                          ("run-b", "2026-01-03 10:00:00"), ("run-c", "2026-01-03 10:00:00"),
                          ("manual", "2026-01-04 10:00:00"), ("run-a", "2026-01-05 10:00:00"),
                          ("LATEST", "2026-01-01 09:00:00"), ("-1", "2026-01-01 09:00:00"),
                          ("empty", "2026-01-01 09:00:00")]:
        calls = [] if name == "empty" else [call("GET", "/api/" + name)]
        key = name if name not in ids else name + "#2"
        ids[key] = make_session(recordings_db, calls, name=name, created_at=created).session_id
    return recordings_db, ids


@pytest.mark.parametrize("run_session, expected", [
    (7, 7), ("7", 7), (True, 1),
    ("latest", "run-a#2"), (None, "run-a#2"), ("", "run-a#2"),
    ("run-a", "run-a#2"), ("LATEST", "LATEST"), ("-1", "-1"), ("manual", "manual"),
])
def test_run_session_resolution(sessions_db, run_session, expected):
    path, ids = sessions_db
    with db.get_connection(path) as conn:
        got = cazzum._resolve_run_session_id(conn, run_session)
    assert got == (expected if isinstance(expected, int) else ids[expected])


def test_latest_takes_the_greater_id_among_equal_times_and_passes_over_other_names(recordings_db):
    a = make_session(recordings_db, [call()], name="run-x", created_at="2026-01-03 10:00:00").session_id
    b = make_session(recordings_db, [call()], name="run-y", created_at="2026-01-03 10:00:00").session_id
    make_session(recordings_db, [call()], name="zz", created_at="2027-01-01 00:00:00")
    assert b > a
    with db.get_connection(recordings_db) as conn:
        assert cazzum._resolve_run_session_id(conn, "latest") == b


@pytest.mark.parametrize("sessions, baseline, run_session, message", [
    ([], 1, "latest", "No sessions exist in the database."),
    (["baseline"], 1, None, "No `run-*` session found; run pytest with `record.enabled: true` first."),
    (["baseline"], 1, "nightly", "Session named `nightly` not found."),
    (["baseline", "run-1"], 99, "latest", "Baseline session #99 has no API calls."),
    (["baseline", "run-1"], 1, 99, "Run session has no API calls; did the proxy recording actually start?"),
    (["baseline", "empty"], 1, "2", "Run session has no API calls; did the proxy recording actually start?"),
])
def test_sessions_that_cannot_be_compared(recordings_db, capsys, sessions, baseline, run_session, message):
    for name in sessions:
        make_session(recordings_db, [] if name == "empty" else [call()], name=name)
    with pytest.raises(ValueError) as exc:
        cazzum.diff_sessions(recordings_db, baseline, run_session)
    assert str(exc.value) == message
    args = ["--db", recordings_db, "--baseline-session", str(baseline)]
    if run_session is not None:
        args += ["--run-session", str(run_session)]
    assert run_cli(capsys, *args) == (1, "", f"zorvat analyze diff: error: {message}\n")


def test_command_usage_and_unhandled_errors(capsys, tmp_path):
    status, out, err = run_cli(capsys, "--baseline-session", "x")
    assert status == 2 and "invalid int value: 'x'" in err
    status, out, err = run_cli(capsys)
    assert status == 2 and "--baseline-session" in err
    # a database that does not exist: one line, no traceback
    status, out, err = run_cli(capsys, "--db", str(tmp_path / "none.db"), "--baseline-session", "1")
    assert status == 1 and out == "" and len(err.splitlines()) == 1 and "Traceback" not in err


# ---- business-code settings -------------------------------------------------------------

@pytest.mark.parametrize("text, expected", [
    (None, ("code", 0)),  # no file
    ("response_contract:\n  success:\n    type: business_code\n    code_path: status\n    success_value: 200\n",
     ("status", 200)),
    ("response_contract:\n  success:\n    type: business_code\n", ("code", 0)),
    ("response_contract:\n  success:\n    type: business_code\n    success_value:\n", ("code", None)),
    ("response_contract:\n  success:\n    type: business_code\n    success_value: '0'\n", ("code", "0")),
    ("response_contract:\n  success:\n    type: http_status\n", (None, None)),
    ("base_url: http://x\n", (None, None)),
    ("", (None, None)),
    ("- a\n- b\n", (None, None)),
    ("response_contract: [unclosed\n", ("code", 0)),
    (b"response_contract: \xff\n", ("code", 0)),
])
def test_contract_defaults_from_env_yaml(tmp_path, text, expected):
    path = tmp_path / "env.yaml"
    if isinstance(text, bytes):
        path.write_bytes(text)
    elif text is not None:
        path.write_text(text, encoding="utf-8")
    assert cazzum._load_response_contract_defaults(str(path)) == expected
    assert cazzum._load_response_contract_defaults(tmp_path) == ("code", 0)  # a directory cannot be read


@pytest.mark.parametrize("raw, expected", [
    (None, None), ("0", 0), (" -12 ", -12), ("+3", 3), ("1.5", 1.5), ("-0.25", -0.25), ("1e3", "1e3"),
    ("true", True), ("false", False), ("True", "True"), ("ok", "ok"), ("1.", "1."),
])
def test_success_value_from_the_command_line(raw, expected):
    got = cazzum._parse_success_value_cli(raw)
    assert got == expected and type(got) is type(expected)


def test_command_takes_the_contract_from_env_yaml_unless_overridden(recordings_db, capsys, tmp_path):
    base = make_session(recordings_db, [call(response_body={"status": 200, "code": 5})], name="b").session_id
    make_session(recordings_db, [call(response_body={"status": 201, "code": 5})], name="run-1")
    env = tmp_path / "env.yaml"
    env.write_text("response_contract:\n  success:\n    type: business_code\n    code_path: status\n"
                   "    success_value: 200\n", encoding="utf-8")

    def report(*extra):
        status, out, err = run_cli(capsys, "--db", recordings_db, "--baseline-session", str(base),
                                   "--env-yaml", str(env), *extra)
        assert (status, err) == (0, "")
        doc = json.loads(out)
        return doc["contract"], issue_kinds(doc)

    assert report() == ({"code_path": "status", "success_value": 200},
                        {("GET", "/"): [["code_mismatch", "false_positive_200"]]})
    assert report("--success-value", "201") == ({"code_path": "status", "success_value": 201},
                                                {("GET", "/"): [["code_mismatch"]]})
    assert report("--code-path", "") == ({"code_path": None, "success_value": 200}, {})
    assert report("--code-path", "code", "--success-value", "5") == ({"code_path": "code", "success_value": 5}, {})
    env.write_text("response_contract:\n  success:\n    type: http_status\n", encoding="utf-8")
    assert report() == ({"code_path": None, "success_value": None}, {})
