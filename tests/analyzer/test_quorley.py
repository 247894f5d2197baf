"""The HTML run report (`zorvat analyze report`): report data, call texts,
cards, page and command. The page in a real browser: test_quorley_browser.py."""

import html
import json
import os
import random
import re
import stat
import subprocess
import sys
import threading
import time
import types
from pathlib import Path

import pytest

from helpers.commands import run_cli
from helpers.recordings import call, make_session
from zorvat.analyzer import quorley as q

LOGIN = "tests/test_user.py::TestUser::test_login"


def outcome(test_id, result="passed", phase="call", duration=None, longrepr=None):
    return {"test_id": test_id, "outcome": result, "when_phase": phase, "duration_ms": duration,
            "longrepr": longrepr}


def report_data(db, session_id):
    with q.get_connection(db) as conn:
        return q._load_report_data(conn, session_id)


# ---- report data ------------------------------------------------------------------


def test_report_data_of_a_run(recordings_db):
    rec = make_session(recordings_db, [
        call("GET", "/a", test_id="b"),
        call("GET", "/orphan"),
        call("POST", "/u", test_id="only-calls"),
        call("GET", "/b", test_id="b"),
        call("GET", "/empty-id", test_id=""),
    ], name="run-1", outcomes=[
        outcome("b", "failed", duration=12, longrepr="boom b"),
        outcome("b", "passed", "teardown", duration=None),
        outcome("b", "passed", "setup", duration=3.5),
        outcome("a", "failed", longrepr=""),
        outcome("c", "passed", "setup"),
        outcome("c", "error", "teardown", longrepr="teardown broke"),
        outcome("d", "passed"),
    ])
    data = report_data(recordings_db, rec.session_id)
    assert list(data) == ["session", "tests", "counts", "stats", "total_calls", "total_tests", "generated_at"]
    assert data["session"] == {"id": rec.session_id, "name": "run-1", "created_at": data["session"]["created_at"],
                               "base_url": "", "role": None}
    tests = data["tests"]
    # error, failed (by id), unknown, passed
    assert [t["test_id"] for t in tests] == ["c", "a", "b", "only-calls", "d"]
    assert [t["_anchor"] for t in tests] == [f"test-{i}" for i in range(5)]
    c, a, b, only, d = tests
    assert list(b) == ["test_id", "phases", "outcome", "calls", "duration_ms", "longrepr", "_anchor"]
    assert list(only) == ["test_id", "outcome", "phases", "calls", "duration_ms", "longrepr", "_anchor"]
    assert (c["outcome"], c["longrepr"]) == ("error", "teardown broke")
    assert (a["outcome"], a["longrepr"], a["calls"]) == ("failed", None, [])
    assert b["duration_ms"] == 15.5 and b["longrepr"] == "boom b"
    assert [ph["when_phase"] for ph in b["phases"]] == ["call", "teardown", "setup"]
    assert [x["path"] for x in b["calls"]] == ["/a", "/b"]
    assert only == {"test_id": "only-calls", "outcome": "unknown", "phases": [], "calls": only["calls"],
                    "duration_ms": 0, "longrepr": None, "_anchor": "test-3"}
    assert [x["path"] for x in only["calls"]] == ["/u"]
    assert d["duration_ms"] == 0 and type(d["duration_ms"]) is int
    assert data["counts"] == {"passed": 1, "failed": 2, "error": 1, "skipped": 0, "unknown": 1}
    assert list(data["counts"]) == ["passed", "failed", "error", "skipped", "unknown"]
    assert data["stats"] == {"total_calls": 5, "bound_calls": 3, "orphan_calls": 2, "tests_total": 5,
                             "tests_with_calls": 2, "tests_without_calls": 3}
    assert (data["total_calls"], data["total_tests"]) == (5, 5)
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d", data["generated_at"])


def test_report_data_of_an_empty_session_and_a_missing_one(recordings_db):
    rec = make_session(recordings_db, [], name="run-empty")
    data = report_data(recordings_db, rec.session_id)
    assert data["tests"] == [] and set(data["counts"].values()) == {0} and set(data["stats"].values()) == {0}
    assert (data["total_calls"], data["total_tests"]) == (0, 0)
    with pytest.raises(ValueError, match=r"^session #99 not found in DB$"):
        report_data(recordings_db, 99)


@pytest.mark.parametrize("phases, expected", [
    ([], "passed"),
    ([{"outcome": "passed"}, {"outcome": "failed"}, {"outcome": "error"}], "error"),
    ([{"outcome": None}, {"outcome": "skipped"}], "skipped"),
    ([{"outcome": "xfailed"}], "passed"),
    ([{"outcome": "failed"}, {"outcome": "skipped"}], "failed"),
])
def test_pick_outcome(phases, expected):
    assert q._pick_outcome(phases) == expected


@pytest.mark.parametrize("phases, expected", [
    ([{"outcome": "skipped", "longrepr": "skip reason"}, {"outcome": "passed", "longrepr": "x"}], None),
    ([{"outcome": "failed", "longrepr": ""}, {"outcome": "error", "longrepr": "teardown"}], "teardown"),
    ([{"outcome": "failed", "longrepr": "call"}, {"outcome": "error", "longrepr": "teardown"}], "call"),
    ([{"outcome": "failed"}], None),
])
def test_pick_longrepr(phases, expected):
    assert q._pick_longrepr(phases) == expected


@pytest.mark.parametrize("test_id, module", [
    ("a.py::Cls::test_x", "a.py"), ("test_only", "test_only"), ("", "(unknown)")])
def test_module_of(test_id, module):
    assert q._module_of(test_id) == module


def test_outcome_tables():
    assert q._OUTCOME_ICON == {"passed": "\u2713", "failed": "\u2717", "error": "\u26a0", "skipped": "\u2013"}
    assert q._OUTCOME_CLASS == {"passed": "pass", "failed": "fail", "error": "err", "skipped": "skip"}
    assert q._OUTCOME_RANK == {"passed": 4, "failed": 1, "error": 0, "skipped": 2, "unknown": 3}
    assert q._BODY_PREVIEW_LIMIT == 4096 and len(q._REASONS) == 19 and q._REASONS[422] == "Unprocessable Entity"


# ---- call texts ---------------------------------------------------------------------


def raw_call(**fields):
    return {"method": "GET", "path": "/p", "host": "", **fields}


@pytest.mark.parametrize("fields, first", [
    ({"method": None, "path": None}, "GET / HTTP/1.1"),
    ({"method": "post"}, "POST /p HTTP/1.1"),
    ({"query_params": {"ids": [1, 2], "q": None}}, "GET /p?ids=1&ids=2&q= HTTP/1.1"),
    ({"query_params": {}}, "GET /p HTTP/1.1"),
    ({"query_params": "a=1&b=2"}, "GET /p?a=1&b=2 HTTP/1.1"),
    ({"query_params": [["a", "x y&z"], ("b", None)]}, "GET /p?a=x y&z&b= HTTP/1.1"),
])
def test_request_line(fields, first):
    assert q._build_request_raw(raw_call(**fields)) == first + "\n\n"


def test_request_head_and_body():
    text = q._build_request_raw(raw_call(
        host="api.example.com:8443",
        request_headers={"Accept": "x", "  ": "y", "X-Ids": [1, 2], "Host": "other"},
        request_content_type=None, content_type="application/json",
        request_body_text='{"a": 1, "b": [1, 2]}'))
    assert text == ("GET /p HTTP/1.1\nHost: other\nAccept: x\nX-Ids: 1\nX-Ids: 2\n"
                    "\n" + json.dumps({"a": 1, "b": [1, 2]}, indent=2))
    assert "Content-Type: application/json" not in q._build_request_raw(
        raw_call(content_type="application/json", request_headers=[["CONTENT-TYPE", "text/plain"]]))


@pytest.mark.parametrize("host, headers, shown", [
    # the stored Host header and the call's host: one line, the stored one when they differ
    ("api.example.com:8443", {"Host": "api.example.com:8443", "Accept": "x"}, ["Host: api.example.com:8443", "Accept: x"]),
    ("localhost:8080", {"Accept": "x", "host": "api.example.com"}, ["Host: api.example.com", "Accept: x"]),
    ("localhost:8080", [["HOST", "a.example.com"], ["Host", "b.example.com"]], ["Host: a.example.com"]),
    ("localhost:8080", {"Host": ["a.example.com", "b.example.com"]}, ["Host: a.example.com"]),
    ("localhost:8080", {"Accept": "x"}, ["Host: localhost:8080", "Accept: x"]),
    ("", {"X-Host-Name": "n"}, ["X-Host-Name: n"]),
])
def test_one_host_line(host, headers, shown):
    assert q._build_request_raw(raw_call(host=host, request_headers=headers)).split("\n")[1:-2] == shown


@pytest.mark.parametrize("fields, line", [
    # the stored content_type is the response's: a request without body never sent it
    ({"method": "GET"}, None),
    ({"method": "DELETE", "path": "/p/1"}, None),
    ({"method": "POST", "request_content_type": "application/x-www-form-urlencoded", "request_body_text": "a=1"},
     "Content-Type: application/x-www-form-urlencoded"),
    # a body sent without a type of its own: the response's type is not the request's
    ({"method": "PUT", "request_body": {"a": 1}}, None),
    ({"method": "POST", "request_body_text": "a=1", "request_headers": {"Accept": "*/*"}}, None),
    ({"method": "PUT", "request_body": {"a": 1}, "request_content_type": "application/json"},
     "Content-Type: application/json"),
])
def test_content_type_line_only_for_what_the_request_had(fields, line):
    head = q._build_request_raw(raw_call(content_type="text/x-marker", **fields)).split("\n\n")[0]
    assert [h for h in head.split("\n") if h.lower().startswith("content-type")] == ([line] if line else [])


def test_a_bodied_request_without_a_type_never_shows_the_responses(recordings_db, tmp_path):
    # A HAR-like row: the request has a body and no type; the response has a marker type.
    marker = "application/x-response-only"
    rows = [call("POST", "/orders", request_body={"n": 1}, request_content_type=None, test_id="t::a",
                 request_headers={"Accept": "application/json"}, response_body={"code": 0},
                 content_type=marker, response_headers={"Content-Type": marker}),
            call("PUT", "/orders/1", request_body_text="raw", request_content_type="", test_id="t::a",
                 content_type=marker)]
    rec = make_session(recordings_db, rows, name="run-ct", outcomes=[outcome("t::a")])
    calls = [c for t in report_data(recordings_db, rec.session_id)["tests"] for c in t["calls"]]
    assert len(calls) == 2
    for shown in calls:
        request, response = q._build_request_raw(shown), q._build_response_raw(shown)
        assert marker not in request and marker in response
    page = q.generate_report(recordings_db, rec.session_id, output_path=tmp_path / "r.html").read_text("utf-8")
    assert page.count(html.escape(marker)) == 2  # once in each response pane


@pytest.mark.parametrize("text_field, json_field", [
    ("not json {", None), ("", {"名": "值", "n": [1.5, None, True]}), (None, [1, {}]), ("[]", {"x": 1}),
    (None, 7), (None, None), ('{"big": 123456789012345678901234567890, "f": 1e400}', None),
])
def test_body_text_as_the_host_writes_json(text_field, json_field):
    if text_field:
        try:
            expected = json.dumps(json.loads(text_field), indent=2, ensure_ascii=False)
        except ValueError:
            expected = text_field
    elif json_field is None:
        expected = ""
    elif isinstance(json_field, (dict, list)):
        expected = json.dumps(json_field, indent=2, ensure_ascii=False, default=str)
    else:
        expected = str(json_field)
    assert q._coerce_body_text(text_field, json_field) == expected


def _masked(value):
    """The oracle of the body mask: password-like keys at any depth."""
    if isinstance(value, dict):
        return {k: "***" if value[k] not in (None, "") and any(
                    w in k.lower() for w in ("password", "passwd", "pwd", "secret", "token")) else _masked(value[k])
                for k in value}
    if isinstance(value, list):
        return [_masked(v) for v in value]
    return value


def test_bodies_are_laid_out_as_the_host_writes_them():
    from base.value_gen import values

    rng = __import__("random").Random(11)
    texts = ['{"a": 1, "a": 2}', "[NaN, Infinity, -Infinity, 1e400, -0.0, 1E2, 12345678901234567890123]",
             ' {"x" : "\\u00e9\\/\\ud83d\\ude00"} ', '"just text"', "null", '{"pwd": {"deep": [1]}, "a": {"Token": ""}}',
             "{" + ", ".join(f'"k{i % 39}": {{"k{i % 39}": {i}}}' for i in range(40)) + "}"]
    for v in values(5, 300, json_only=True, tuples=False):
        if isinstance(v, dict) and rng.random() < 0.5:
            v[rng.choice(["password", "oldPwd", "x_token", "clientSecret"])] = rng.choice(["s", 1, [1, {"a": 2}], None])
        texts.append(json.dumps(v, ensure_ascii=rng.random() < 0.5,
                                separators=rng.choice([(",", ":"), (", ", ": ")]), allow_nan=True))
    for text in texts:
        parsed = json.loads(text)
        assert q._coerce_body_text(text, None) == json.dumps(parsed, indent=2, ensure_ascii=False), text
        shown = q._build_request_raw({"request_body_text": text}).split("\n\n", 1)[1]
        assert shown == json.dumps(_masked(parsed), indent=2, ensure_ascii=False), text


@pytest.mark.parametrize("fields, first", [
    ({"status_code": None}, "HTTP/1.1 0"),
    ({"status_code": 418}, "HTTP/1.1 418"),
    ({"status_code": 404}, "HTTP/1.1 404 Not Found"),
    ({"status_code": "201"}, "HTTP/1.1 201 Created"),
    ({"status_code": "abc"}, "HTTP/1.1 0"),
])
def test_response_status_line(fields, first):
    assert q._build_response_raw(fields) == first + "\n\n"


def test_response_head_and_body():
    text = q._build_response_raw({"status_code": 200, "response_headers": {"X-A": "1"},
                                  "content_type": "application/json", "response_body_text": "",
                                  "response_body": {"code": 0}})
    assert text == "HTTP/1.1 200 OK\nX-A: 1\nContent-Type: application/json\n\n{\n  \"code\": 0\n}"


def test_preview_cut_counts_characters():
    assert q._truncate("é" * 4096) == "é" * 4096
    assert q._truncate("é" * 4097) == "é" * 4096 + "\n... [truncated, 1 more chars]"
    # characters of one to four bytes mixed, in texts long enough for every step of the count
    rng = random.Random(20261216)
    for size in (4097, 4111, 5000, 16 * 255 * 3 + 7, 70001):
        text = "".join(rng.choice("aé中\U0001F600\x7f\u07ff") for _ in range(size))
        assert q._truncate(text) == text[:4096] + "\n... [truncated, %d more chars]" % (size - 4096), size
    text = q._build_response_raw({"status_code": 200, "response_body_text": "x" * 10000})
    assert text.endswith("\n... [truncated, %d more chars]" % (len("HTTP/1.1 200 OK\n\n") + 10000 - 4096))


@pytest.mark.parametrize("status, cls", [
    (199, "unk"), (200, "s2xx"), (299, "s2xx"), ("301", "s3xx"), (404, "s4xx"), (599, "s5xx"), (600, "unk"),
    (None, "unk"), ("abc", "unk"), (502.9, "s5xx")])
def test_status_class(status, cls):
    assert q._status_class(status) == cls


@pytest.mark.parametrize("value, expected", [
    (None, ""), ("x" * 200, "x" * 200), ("x" * 201, "x" * 200 + "\u2026"), (["a", "b"], '["a", "b"]'),
    ({"字段": 1}, '{"字段": 1}'), (3.0, "3.0")])
def test_short(value, expected):
    assert q._short(value) == expected
    assert q._short("abcdef", 3) == "abc\u2026"


def test_header_helpers():
    assert q._header_lines([("A", "1"), ("B", ["2", None])]) == ["A: 1", "B: 2", "B: "]
    assert q._header_lines("junk") == [] and q._header_lines(None) == []
    assert q._has_header({" Content-Type": "x"}, "content-type") is False
    assert q._has_header([["content-TYPE", "x"]], "Content-Type") is True
    assert q._status_reason(200) == "OK" and q._status_reason(418) == ""
    assert q._format_query_string({"a": []}) == "" and q._format_query_string(None) == ""


# ---- secrets are masked ------------------------------------------------------------


def test_secret_headers_are_masked_on_both_sides():
    secrets = {"Authorization": "Bearer abc", "Proxy-Authorization": "Basic x", "Cookie": "SESSION=1",
               "X-Access-Token": "t", "X-Client-Secret": "s", "X-Session-Id": "42", "X-Api-Key": "k"}
    request = q._build_request_raw(raw_call(request_headers={**secrets, "Accept": "application/json"}))
    for name in secrets:
        assert f"\n{name}: ***\n" in request
    assert "Accept: application/json" in request
    response = q._build_response_raw({"status_code": 200, "response_headers": {"Set-Cookie": ["a=1", "b=2"],
                                                                             "Tenant-Id": "1"}})
    assert "Set-Cookie: ***\nSet-Cookie: ***\nTenant-Id: 1" in response


def test_password_like_fields_of_request_bodies_are_masked():
    body = {"username": "admin", "password": "secret1", "profile": [{"oldPwd": "p0", "nickname": "n"}],
            "refresh_token": "r", "clientSecret": "cs", "passwd": None}
    shown = q._build_request_raw(raw_call(method="POST", request_body=body,
                                          request_body_text=json.dumps(body)))
    shown_body = json.loads(shown.split("\n\n", 1)[1])
    assert shown_body == {"username": "admin", "password": "***", "profile": [{"oldPwd": "***", "nickname": "n"}],
                          "refresh_token": "***", "clientSecret": "***", "passwd": None}
    # only the parsed body recorded
    assert '"password": "***"' in q._build_request_raw(raw_call(request_body={"password": "x"}))
    form = q._build_request_raw(raw_call(method="POST", request_content_type="application/x-www-form-urlencoded",
                                         request_body={"username": "a", "password": "x"},
                                         request_body_text="username=a&password=x&user%5Bpassword%5D=y&pwd="))
    assert form.endswith("\n\nusername=a&password=***&user%5Bpassword%5D=***&pwd=")
    # responses are masked as well: a login answers with its tokens
    assert '"token": "***"' in q._build_response_raw({"response_body": {"token": "t"}})


# ---- cards ----------------------------------------------------------------------------


def lines(*items):
    return "".join(item + "\n" for item in items)


def summary_data(**over):
    data = {
        "session": {"id": 7, "name": "run-<a&b>", "created_at": "2024-05-01 10:00:00", "base_url": None},
        "counts": {"passed": 1, "failed": 2, "error": 0, "skipped": 0, "unknown": 0},
        "total_tests": 3, "total_calls": 4, "generated_at": "2024-05-01T10:00:05",
        "stats": {"tests_with_calls": 2, "orphan_calls": 0},
    }
    data.update(over)
    return data


def test_summary_card_byte_for_byte():
    assert q._render_summary(summary_data()) == "\n" + lines(
        '<div class="card summary">',
        '  <div class="row top">',
        '    <div>',
        '      <div class="session-name">run-&lt;a&amp;b&gt;</div>',
        '      <div class="muted">session #7 · 创建于 2024-05-01 10:00:00</div>',
        '      <div class="muted">base URL: —</div>',
        '    </div>',
        '    <div class="muted right">报告生成于 2024-05-01T10:00:05</div>',
        '  </div>',
        '  <div class="bar"><span class="bar-seg pass" style="width:33.33%" title="pass 1"></span>'
        '<span class="bar-seg fail" style="width:66.67%" title="fail 2"></span></div>',
        '  <div class="counts">',
        '    <span class="chip pass">✓ 1 通过</span>',
        '    <span class="chip fail">✗ 2 失败</span>',
        '    <span class="chip err">⚠ 0 错误</span>',
        '    <span class="chip skip">– 0 跳过</span>',
        '    ',
        '    <span class="chip muted">共 3 个用例</span>',
        '    <span class="chip muted">4 条 HTTP 请求</span>',
        '    <span class="chip muted" title="有 HTTP 请求关联的用例数 / 总用例数">2/3 用例有请求</span>',
        '    ',
        '  </div>',
        '</div>',
    )


def test_summary_card_of_a_run_without_tests_and_with_unknown_and_orphans():
    empty = q._render_summary(summary_data(counts={}, total_tests=0, total_calls=0, stats=None))
    assert '<div class="bar"><span class="bar-seg unk" style="width:100%"></span></div>' in empty
    assert "共 0 个用例" in empty and "0/0 用例有请求" in empty and "✓ 0 通过" in empty
    busy = q._render_summary(summary_data(counts={"unknown": 1, "passed": 2}, stats={"orphan_calls": "3"}))
    assert '    <span class="chip unk">? 1 无 outcome</span>\n' in busy
    assert ('    <span class="chip warn" title="录到了但没绑到任何用例,通常是用例代码绕过了 api_session fixture">'
            '⚠ 3 条孤立请求</span>\n') in busy
    assert 'title="unk 1"' in busy and "width:66.67%" in busy


def diff_report(**over):
    report = {
        "baseline_total": 3, "run_total": 4,
        "endpoints_with_issues": [{"calls": [
            {"method": "GET", "path": "/a/<1>", "status_code": 500,
             "issues": [{"kind": "status_mismatch", "detail": "x" * 250},
                        {"kind": "code_mismatch", "detail": {"expected": 0, "got": "<b>"}}]},
            {"method": "GET", "path": "/a/2", "status_code": 200, "issues": []},
            {"method": "POST", "path": "/b", "status_code": None, "issues": [{"kind": "status_mismatch",
                                                                              "detail": ["f1", "f2"]}]},
        ]}],
        "missing_in_run": [{"method": "DELETE", "path_template": "/c/{id}", "baseline_call_ids": [1, 2, 3]},
                           {"method": "GET", "path_template": "/d"}],
        "baseline_session_id": 1, "run_session_id": 2,
    }
    report.update(over)
    return report


def test_diff_card_byte_for_byte():
    rows = (
        '<tr><td><code>GET</code></td><td><code>/a/&lt;1&gt;</code></td><td>500</td><td><ul class="issues">'
        '<li><strong>status_mismatch</strong>: <code>' + "x" * 200 + '…</code></li>'
        '<li><strong>code_mismatch</strong>: <code>{&quot;expected&quot;: 0, &quot;got&quot;: &quot;&lt;b&gt;'
        '&quot;}</code></li></ul></td></tr>'
        '<tr><td><code>POST</code></td><td><code>/b</code></td><td>None</td><td><ul class="issues">'
        '<li><strong>status_mismatch</strong>: <code>[&quot;f1&quot;, &quot;f2&quot;]</code></li></ul></td></tr>'
        '<tr class="missing"><td><code>DELETE</code></td><td><code>/c/{id}</code></td>'
        '<td colspan="2">baseline-only (3 call(s))</td></tr>'
        '<tr class="missing"><td><code>GET</code></td><td><code>/d</code></td>'
        '<td colspan="2">baseline-only (0 call(s))</td></tr>'
    )
    assert q._render_diff(diff_report()) == "\n" + lines(
        '<div class="card diff">',
        '  <details>',
        '    <summary>',
        '      <span class="section-title">与基线对比</span>',
        '      <span class="muted">baseline #1 ↔ run #2</span>',
        '      <span class="counts inline"><span class="chip warn">code_mismatch · 1</span>'
        '<span class="chip warn">status_mismatch · 2</span><span class="chip warn">missing_in_run · 2</span></span>',
        '    </summary>',
        '    <table class="diff-table"><thead><tr><th>method</th><th>path</th><th>status</th><th>issues</th>'
        '</tr></thead><tbody>' + rows + '</tbody></table>',
        '  </details>',
        '</div>',
    )


def test_diff_card_without_issues():
    card = q._render_diff(diff_report(endpoints_with_issues=[], missing_in_run=[]))
    assert '<span class="counts inline"><span class="chip muted">no issues</span></span>' in card
    assert "\n    \n  </details>" in card and "<table" not in card
    only_missing = q._render_diff(diff_report(endpoints_with_issues=[]))
    assert ('<span class="chip muted">no issues</span><span class="chip warn">missing_in_run · 2</span>'
            in only_missing)
    assert q._render_diff({"endpoints_with_issues": [{"calls": [{"issues": [{"detail": 1}]}]}]}).count("? · 1") == 1


def test_toolbar_byte_for_byte():
    assert q._render_test_toolbar({"failed": 2, "error": 1, "passed": 5}) == "\n" + lines(
        '<div class="toolbar">',
        '  <input type="search" id="search-input" class="search-input"',
        '         placeholder="搜索用例名 / 接口路径 / 状态码…" autocomplete="off" />',
        '  <div class="filter-btns">',
        '    <button type="button" class="filter-btn active" data-filter="all">全部</button>',
        '    <button type="button" class="filter-btn" data-filter="fail">失败 3</button>',
        '    <button type="button" class="filter-btn" data-filter="pass">通过 5</button>',
        '    <button type="button" class="filter-btn" data-filter="skip">跳过 0</button>',
        '  </div>',
        '</div>',
    )


RECORDED = {"method": "PoSt", "path": "/admin-api/system/user/create", "host": "h", "status_code": 200,
            "duration_ms": 8, "request_body_text": "", "request_body": None}


def test_test_card_and_call_card_byte_for_byte():
    test = {"test_id": LOGIN, "outcome": "failed", "calls": [RECORDED], "duration_ms": 12.0,
            "longrepr": "assert 'a' < \"b\"", "_anchor": "test-0"}
    call_card = "\n" + lines(
        '<details class="call s2xx">',
        '  <summary>',
        '    <span class="method m-post">PoSt</span>',
        '    <span class="path">/admin-api/system/user/create</span>',
        '    <span class="status s2xx">200</span>',
        '    <span class="meta">8 ms</span>',
        '  </summary>',
        '  <div class="call-body raw-panes">',
        '    <div class="pane req">',
        '      <div class="pane-label">请求 Request</div>',
        '      <pre class="raw">POST /admin-api/system/user/create HTTP/1.1',
        'Host: h',
        '',
        '</pre>',
        '    </div>',
        '    <div class="pane rsp">',
        '      <div class="pane-label">响应 Response</div>',
        '      <pre class="raw">HTTP/1.1 200 OK',
        '',
        '</pre>',
        '    </div>',
        '  </div>',
        '</details>',
    )
    assert q._render_call(RECORDED) == call_card
    assert q._render_test(test, {}) == "\n" + lines(
        '<details class="test fail" id="test-0"',
        '         data-outcome="failed" data-search="tests/test_user.py::testuser::test_login post '
        '/admin-api/system/user/create 200" open>',
        '  <summary>',
        '    <span class="icon fail">✗</span>',
        '    <span class="test-name">TestUser::test_login</span>',
        '    <span class="meta">1 条请求 · 12.0 ms</span>',
        '  </summary>',
        '  <div class="test-body">',
        '    <pre class="longrepr">assert &#x27;a&#x27; &lt; &quot;b&quot;</pre>',
        '    <div class="calls">' + call_card + '</div>',
        '  </div>',
        '</details>',
    )


def test_test_cards_of_other_outcomes():
    passed = q._render_test({"test_id": "t", "outcome": "passed", "calls": [dict(RECORDED, status_code=None)]}, {})
    assert ' open>' not in passed and '\n    \n    <div class="calls">' in passed
    assert '<span class="status unk">None</span>' in passed and 'data-search="t post /admin-api/system/user/create"' in passed
    odd = q._render_test({"test_id": "x", "outcome": "xpassed"}, {"total_calls": 0})
    assert '<details class="test unk" id=""' in odd and '<span class="icon unk">?</span>' in odd
    assert '<div class="calls"><div class="empty-calls">' in odd and "0 条请求 · 0 ms" in odd


def test_search_text():
    assert q._test_search_blob({"test_id": "Test_Login"}) == "test_login"
    assert q._test_search_blob({"test_id": "T", "calls": [{"method": None, "path": "/Ä", "status_code": 0}]}) == "t  /ä 0"


@pytest.mark.parametrize("stats, lead", [
    ({}, "本次 run 整轮一条请求都没录到。最可能的原因(请按顺序排查):"),
    ({"total_calls": 0, "bound_calls": 0, "orphan_calls": 5, "tests_with_calls": 3},
     "本次 run 整轮一条请求都没录到。最可能的原因(请按顺序排查):"),
    ({"total_calls": 5, "bound_calls": 0, "orphan_calls": 5},
     "本次 run 录到了 <b>5</b> 条请求,但都没绑到任何用例(<code>test_id</code> 全为空)。最可能的原因:"),
    ({"total_calls": 5, "bound_calls": 3, "orphan_calls": 2, "tests_with_calls": 2},
     "本次 run 录到 <b>5</b> 条请求,其中 <b>2</b> 个用例正常关联到了请求,**唯独这一条没有**。最可能的原因(限当前这条用例):"),
    ({"total_calls": 5, "bound_calls": 5, "orphan_calls": 0, "tests_with_calls": 0},
     "无法确切定位原因。可按这几条逐项排查:"),
])
def test_empty_calls_hint(stats, lead):
    box = q._empty_calls_hint(stats)
    assert box.startswith('<div class="empty-calls"><div class="empty-title">该用例下没有录到任何 HTTP 请求</div>'
                          '<div class="empty-hint">' + lead + '</div><ul class="empty-list"><li>')
    assert box.endswith("</li></ul></div>") and "\n" not in box


def test_empty_calls_hint_items_of_case_a():
    assert q._empty_calls_hint({}).endswith(
        '<li><b>录制开关没开</b>: 确认 <code>api_tests/env.yaml</code> 里 <code>record.enabled: true</code></li>'
        '<li><b>conftest 是老版本</b>: 跑 <code>zorvat upgrade --dir api_tests</code> 同步最新 conftest;老 conftest '
        '没有 in-process recorder 不会写 api_calls 表</li><li><b>用例真的没发请求</b>: 比如纯断言、用了 mock</li></ul></div>')


def test_tests_card_groups_worst_modules_first():
    def t(module, name, result):
        return {"test_id": f"{module}::{name}", "outcome": result, "calls": [], "_anchor": name}
    tests = [t("A", "a2", "passed"), t("A", "a1", "failed"), t("B", "b1", "error"), t("C", "c1", "skipped"),
             t("C", "c2", "skipped"), t("D", "d2", "failed"), t("D", "d1", "failed"), t("B", "b0", "failed")]
    card = q._render_tests(tests, {}, {"failed": 4})
    modules = re.findall(r'<div class="module-name">(.*?)</div>', card)
    assert modules == ["B", "D", "A", "C"]
    assert re.findall(r'id="(\w+)"', card) == ["b1", "b0", "d1", "d2", "a1", "a2", "c1", "c2"]
    assert card.startswith('<div class="card tests">\n<div class="row top"><div class="section-title">用例结果</div>\n'
                           '<div class="toolbar">')
    assert '</div>\n</div>\n<div class="module"><div class="module-name">B</div>\n\n<details class="test err"' in card
    assert card.endswith("</details>\n\n</div>\n</div>")


def test_tests_card_without_tests():
    assert q._render_tests([], {}, {}) == (
        '<div class="card tests">\n<div class="row top"><div class="section-title">用例结果</div>'
        + q._render_test_toolbar({}) + '</div>\n<div class="muted">本次 session 没有任何用例记录。请确认 env.yaml 里 '
        '<code>record.enabled: true</code>,并已跑过 pytest。</div>\n</div>')


# ---- page ---------------------------------------------------------------------------------


def page_data(**over):
    data = summary_data(tests=[], counts={}, total_tests=0)
    data.update(over)
    return data


def test_page_shell():
    data = page_data()
    page = q._render_html(data)
    assert page == (
        '<!doctype html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n'
        '<meta name="viewport" content="width=device-width,initial-scale=1">\n'
        '<title>zorvat report — run-&lt;a&amp;b&gt;</title>\n'
        f'<style>{q._CSS}</style>\n</head>\n<body>\n'
        + q._render_summary(data) + "\n" + q._render_tests([], data["stats"], {})
        + f'\n<script>{q._JS}</script>\n</body>\n</html>\n')
    assert q._CSS.startswith("\n") and q._CSS.endswith("\n") and q._JS.startswith("\n") and q._JS.endswith("\n")
    assert q._HTML_TEMPLATE.count("{") == 4
    # nothing put in is taken for a placeholder
    named = q._render_html(page_data(session={"id": 1, "name": '{css}{js}"'}))
    assert "<title>zorvat report — {css}{js}&quot;</title>" in named


@pytest.mark.parametrize("extra, shown", [
    ({}, None),
    ({"diff_error": "no calls <b>"}, '<div class="card warn">diff embedding failed: no calls &lt;b&gt;</div>'),
    ({"diff": {"baseline_session_id": 1}, "diff_error": "x"}, '<div class="card diff">'),
])
def test_page_diff_piece(extra, shown):
    page = q._render_html(page_data(session={"id": 7, "name": ""}, stats=None, **extra))
    assert "<title>zorvat report — 7</title>" in page
    assert page.count('<div class="card') == (3 if shown else 2)
    assert shown is None or shown in page


def test_page_requires_its_records():
    with pytest.raises(KeyError):
        q._render_html({"session": {"id": 1}, "tests": []})


def test_recorded_values_are_escaped_everywhere():
    hostile = '"><script>alert(1)</script><img src=x onerror=alert(2)>'
    test = {"test_id": f"t.py::{hostile}", "outcome": hostile, "duration_ms": hostile, "_anchor": hostile,
            "longrepr": hostile,
            "calls": [{"method": hostile, "path": hostile, "status_code": hostile, "duration_ms": hostile,
                       "request_body_text": hostile, "response_body_text": hostile,
                       "request_headers": {hostile: hostile}, "query_params": {hostile: hostile}}]}
    page = q._render_html(page_data(session={"id": hostile, "name": hostile, "created_at": hostile,
                                             "base_url": hostile},
                                    generated_at=hostile, tests=[test], diff=diff_report(
                                        baseline_session_id=hostile, run_session_id=hostile,
                                        endpoints_with_issues=[{"calls": [{"method": hostile, "path": hostile,
                                                                           "status_code": hostile,
                                                                           "issues": [{"kind": hostile,
                                                                                       "detail": hostile}]}]}])))
    assert "<script" not in page.replace(f"<script>{q._JS}</script>", "")
    assert "<img" not in page and hostile not in page
    assert html.escape(hostile) in page
    # A failure text longer than the page's pieces are escaped whole, counted first.
    long = hostile * 400
    page = q._render_html(page_data(tests=[{"test_id": "t.py::long", "outcome": "failed", "longrepr": long}]))
    assert html.escape(long) in page


def test_the_failure_text_is_masked_as_the_panes_are(recordings_db, tmp_path):
    # What an older runtime's message and pytest's own explanation put in the failure text.
    jwt = "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhZG1pbiJ9.c2lnbmF0dXJlLXNlY3JldA"
    planted = [jwt, "3f6c9d1e-refresh-77aa0b", "Pa55w0rd-Zq81", "qt-8812aa", "abc-bearer-77"]
    longrepr = "\n".join([
        "    def test_login(unauth_session):",
        '        resp = unauth_session.post("/login", json={"username": "admin", "password": "Pa55w0rd-Zq81"})',
        ">       assert_response(resp, contract, {\"code\": 1})",
        "E   AssertionError: code 0 != 1: POST http://h/login?token=qt-8812aa&page=1 -> HTTP 200: "
        f'{{"code":0,"data":{{"accessToken":"{jwt}","refreshToken":"3f6c9d1e-refresh-77aa0b"}}}}',
        "E   assert False",
        f"E    +  where False = _contains({{'userId': 1, 'accessToken': '{jwt}'}}, {{'userId': 2}})",
        "E   Authorization: Bearer abc-bearer-77",
        "E   wrong password: 401 for user admin",
    ])
    rec = make_session(recordings_db, [call("POST", "/login", test_id="t::a", request_body={"password": "Pa55w0rd-Zq81"},
                                            response_body={"data": {"accessToken": jwt}})],
                       name="run-f", outcomes=[outcome("t::a", "failed", longrepr=longrepr)])
    page = q.generate_report(recordings_db, rec.session_id, output_path=tmp_path / "r.html").read_text("utf-8")
    [shown] = re.findall(r'<pre class="longrepr">(.*?)</pre>', page, re.S)
    assert [v for v in planted if v in page] == []
    assert html.unescape(shown).split("\n")[1:] == [
        '        resp = unauth_session.post("/login", json={"username": "admin", "password": "***"})',
        ">       assert_response(resp, contract, {\"code\": 1})",
        "E   AssertionError: code 0 != 1: POST http://h/login?token=***&page=1 -> HTTP 200: "
        '{"code":0,"data":{"accessToken":"***","refreshToken":"***"}}',
        "E   assert False",
        "E    +  where False = _contains({'userId': 1, 'accessToken': '***'}, {'userId': 2})",
        "E   Authorization: ***",
        "E   wrong password: 401 for user admin",
    ]
    # The report data keeps the text as the run stored it.
    assert report_data(recordings_db, rec.session_id)["tests"][0]["longrepr"] == longrepr


# ---- generation and command ------------------------------------------------------------------


@pytest.fixture
def run_db(recordings_db):
    make_session(recordings_db, [call("GET", "/b")], name="baseline")
    make_session(recordings_db, [call("GET", "/old", test_id="t::a")], name="run-old",
                 created_at="2024-01-01 00:00:00.000", outcomes=[outcome("t::a")])
    rec = make_session(recordings_db, [call("GET", "/new", test_id="t::b")], name="run-2024 05:01/x",
                       created_at="2024-05-01 00:00:00.000", outcomes=[outcome("t::b")])
    return recordings_db, rec.session_id


def main(*argv):
    return q.main(list(argv))


def test_generate_report_writes_beside_the_database(run_db):
    db, sid = run_db
    path = q.generate_report(db, sid)
    expected = Path(db).resolve().parent / "report-run-2024_05_01_x.html"
    assert path == expected and path.is_absolute()
    raw = path.read_bytes()
    assert raw.startswith(b"<!doctype html>") and "/new" in raw.decode("utf-8")


def test_the_written_page_is_the_page_of_the_report_data(recordings_db, tmp_path):
    # generate_report reads only what the page shows; the page must not change for it.
    varied = [
        call("POST", "/login", request_body={"username": "u", "password": "p"}, test_id="t::a",
             response_body={"code": 0, "data": {"token": "x", "n": 1.5}}, request_headers=[["X-A", "1"]]),
        call("POST", "/form", request_content_type="application/x-www-form-urlencoded",
             request_body={"username": "u", "password": "p"}, request_body_text="username=u&password=p",
             response_body_text="not json", test_id="t::a"),
        call("POST", "/bytes", request_body_text=b'{"a": 1}', response_body=[1, {"b": None}],
             response_body_text="", test_id="t::b", status_code="503"),
        call("GET", "/dup", response_body_text='{"a": 1, "a": 2}', response_body={"a": 2}, test_id="t::b",
             query_params={"ids": [1, 2]}, duration_ms=2.5, status_code=None),
        call("GET", "/big", response_body={"id": 123456789012345678901234567890, "s": "é\u2028"},
             test_id="t::c", response_headers={"Set-Cookie": "a=1"}),
        call("GET", "/orphan"),
        # Request headers are read once per distinct text: two of one length stay two.
        call("GET", "/h1", request_headers={"X-B": "1"}, test_id="t::c"),
        call("GET", "/h2", request_headers={"X-C": "2"}, test_id="t::c"),
        call("GET", "/h3", request_headers={"X-B": "1"}, test_id="t::c"),
        # Texts stored empty: the parsed bodies are what the panes show.
        call("PUT", "/empty-texts", request_body={"k": "v"}, request_body_text="", response_body={"ok": 1},
             response_body_text="", test_id="t::c"),
    ]
    rec = make_session(recordings_db, varied, name="run-x", outcomes=[outcome("t::a", "failed", longrepr="x")])
    written = q.generate_report(recordings_db, rec.session_id, output_path=tmp_path / "r.html").read_text("utf-8")
    expected = q._render_html(report_data(recordings_db, rec.session_id))
    stamp = re.compile(r"报告生成于 [0-9T:-]+")
    assert stamp.sub("", written) == stamp.sub("", expected)


def test_each_call_shows_its_own_header_values_where_they_differ_only_in_value(recordings_db, tmp_path):
    # Header lines, header values and query values are kept per thread (D45). Calls that send
    # one name with values of one length, in both orders and back, each show what they sent;
    # the panes are written out here, never made by the report's own code.
    def sent(path, value, trace, listed):
        return call("GET", path, query_params={"page": value}, request_headers={"X-B": value},
                    response_headers=[["X-Trace", trace], ["X-L", listed]], test_id="t::a")

    rows = [("/one", "1", "t-0001", "ab"), ("/two", "2", "t-0002", "cd"), ("/three", "1", "t-0001", "ab"),
            ("/four", "7", "t-0007", "ef")]
    rec = make_session(recordings_db, [sent(*row) for row in rows], name="run-h")
    page = q.generate_report(recordings_db, rec.session_id, output_path=tmp_path / "r.html").read_text("utf-8")
    shown = re.findall(r'<pre class="raw">(.*?)</pre>', page, re.S)
    assert shown == [
        "GET /one?page=1 HTTP/1.1\nHost: localhost:8080\nX-B: 1\n\n", "HTTP/1.1 200 OK\nX-Trace: t-0001\nX-L: ab\n\n",
        "GET /two?page=2 HTTP/1.1\nHost: localhost:8080\nX-B: 2\n\n", "HTTP/1.1 200 OK\nX-Trace: t-0002\nX-L: cd\n\n",
        "GET /three?page=1 HTTP/1.1\nHost: localhost:8080\nX-B: 1\n\n",
        "HTTP/1.1 200 OK\nX-Trace: t-0001\nX-L: ab\n\n",
        "GET /four?page=7 HTTP/1.1\nHost: localhost:8080\nX-B: 7\n\n", "HTTP/1.1 200 OK\nX-Trace: t-0007\nX-L: ef\n\n",
    ]


def test_urls_of_one_length_in_bodies_are_each_masked_for_what_they_hold():
    # A URL's masked form, in a quoted attribute and in text, is kept per thread (D60):
    # URLs of one length, one with a secret query value, each shown as their own.
    def pane(name):
        body = f'<a href="https://h/x?{name}=abcd">p</a> see https://h/y?{name}=wxyz'
        return q._build_response_raw({"status_code": 200, "content_type": "text/html", "response_body_text": body})

    head = "HTTP/1.1 200 OK\nContent-Type: text/html\n\n"
    assert [pane(name) for name in ("pages", "token", "pages", "token")] == [
        head + '<a href="https://h/x?pages=abcd">p</a> see https://h/y?pages=wxyz',
        head + '<a href="https://h/x?token=***">p</a> see https://h/y?token=***',
    ] * 2

    # JSON written into a quoted text of prose: its masked form is kept by the whole text too.
    def prose(name):
        body = 'x = "{\\"%s\\": \\"abcd\\"}" y' % name
        return q._build_response_raw({"status_code": 200, "content_type": "text/plain", "response_body_text": body})

    head = "HTTP/1.1 200 OK\nContent-Type: text/plain\n\n"
    assert [prose(name) for name in ("pages", "token", "pages", "token")] == [
        head + 'x = "{\\"pages\\": \\"abcd\\"}" y', head + 'x = "{\\"token\\": \\"***\\"}" y'] * 2


def test_values_behind_a_kept_masked_form_are_learned_by_every_run(recordings_db, tmp_path):
    # D55 with D60: a later report on the same thread finds the masked URLs and quoted text
    # kept; what they hide is learned all the same, so its failure text shows none of it.
    planted = ["Pw-77aa1x", "Tk-55bb2q", "Sc-99cc3z"]
    body = ('<a href="https://u:Pw-77aa1x@h/x">p</a> see https://h/y?token=Tk-55bb2q and '
            'x = "{\\"secret\\": \\"Sc-99cc3z\\"}"')
    rec = make_session(recordings_db, [call("GET", "/p", response_body_text=body, content_type="text/html",
                                            test_id="t::a")],
                       name="run-k", outcomes=[outcome("t::a", "failed", longrepr="saw " + " ".join(planted))])
    for run in range(3):
        page = q.generate_report(recordings_db, rec.session_id, output_path=tmp_path / f"r{run}.html").read_text("utf-8")
        assert [v for v in planted if v in page] == [], run


def test_a_lone_surrogate_in_a_body_is_kept_in_texts_and_replaced_on_disk(recordings_db, tmp_path):
    body = '{"name": "\\ud83d"}'
    assert q._coerce_body_text(body, None) == '{\n  "name": "\ud83d"\n}'
    rec = make_session(recordings_db, [call(response_body_text=body, test_id="t::a")], name="run-s")
    page = q.generate_report(recordings_db, rec.session_id, output_path=tmp_path / "r.html").read_bytes()
    assert "&quot;name&quot;: &quot;\ufffd" in page.decode("utf-8")


@pytest.fixture
def large_run(recordings_db):
    """A run whose page is many times the piece the writer hands on at once,
    with lone surrogates spread over it."""
    # The first 150 calls are one test's: a card larger than a piece.
    tid = lambda n: f"tests/test_m{n % 7 if n >= 150 else 0}.py::test_{n if n >= 150 else 0}"  # noqa: E731
    calls = [call("POST", f"/admin-api/item/{n}", test_id=tid(n),
                  request_body={"n": n, "text": "数据" * 200},
                  response_body_text=('{"s": "\\ud83d", ' if n % 37 == 0 else '{') + f'"pad": "{"x" * 1500}"}}')
             for n in range(400)]
    rec = make_session(recordings_db, calls, name="run-large",
                       outcomes=[outcome(tid(n), "failed" if n % 9 == 0 else "passed") for n in range(150, 400)]
                       + [outcome(tid(0))])
    return recordings_db, rec.session_id


def test_a_page_written_in_pieces_is_the_whole_page(large_run, tmp_path):
    db, sid = large_run
    written = q.generate_report(db, sid, output_path=tmp_path / "r.html").read_bytes().decode("utf-8")
    expected = q._render_html(report_data(db, sid)).encode("utf-8", "surrogatepass").decode("utf-8", "replace")
    assert len(written) > 1_000_000 and "\ufffd" in written
    stamp = re.compile(r"报告生成于 [0-9T:-]+")
    assert stamp.sub("", written) == stamp.sub("", expected)


@pytest.mark.skipif(sys.platform == "win32", reason="file size limit")
def test_a_write_that_fails_midway_leaves_the_old_report_whole(large_run, tmp_path):
    db, sid = large_run
    out = tmp_path / "r.html"
    out.write_text("old report", encoding="utf-8")
    # A child whose files may not grow past 300 kB: the page fails part-way.
    code = ("import resource, signal, sys; from zorvat.analyzer import quorley;"
            "signal.signal(signal.SIGXFSZ, signal.SIG_IGN);"
            "resource.setrlimit(resource.RLIMIT_FSIZE, (300_000, resource.RLIM_INFINITY));"
            "quorley.generate_report(sys.argv[1], int(sys.argv[2]), output_path=sys.argv[3])")
    done = subprocess.run([sys.executable, "-c", code, db, str(sid), str(out)], capture_output=True, text=True)
    assert done.returncode != 0 and "File too large" in done.stderr
    assert out.read_text(encoding="utf-8") == "old report"
    assert sorted(p.name for p in tmp_path.iterdir() if p.is_file()) == ["r.html"]


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes")
def test_the_report_file_is_replaced_as_every_file_is(run_db, tmp_path):
    db, sid = run_db
    out = tmp_path / "r.html"
    out.write_text("old", encoding="utf-8")
    os.chmod(out, 0o640)
    stale = tmp_path / "r.html.tmp-0123456789abcdef"  # left by a killed writer, hours ago
    stale.write_text("half a page", encoding="utf-8")
    hours_ago = time.time() - 7 * 3600
    os.utime(stale, (hours_ago, hours_ago))
    q.generate_report(db, sid, output_path=out)
    assert out.read_text("utf-8").startswith("<!doctype html>") and out.stat().st_mode & 0o777 == 0o640
    assert not stale.exists()
    link = tmp_path / "link.html"
    link.symlink_to(tmp_path / "real.html")
    q.generate_report(db, sid, output_path=link)
    assert link.is_symlink() and (tmp_path / "real.html").read_text("utf-8").startswith("<!doctype html>")
    # A FIFO or device is written into, never replaced.
    fifo = tmp_path / "pipe.html"
    os.mkfifo(fifo)
    got = []
    reader = threading.Thread(target=lambda: got.append(fifo.read_bytes()))
    reader.start()
    q.generate_report(db, sid, output_path=fifo)
    reader.join(10)
    assert got and got[0].startswith(b"<!doctype html>") and stat.S_ISFIFO(fifo.stat().st_mode)
    q.generate_report(db, sid, output_path=os.devnull)
    assert stat.S_ISCHR(os.stat(os.devnull).st_mode)


def test_default_name_without_session_name(tmp_path):
    out = q._default_output_path(str(tmp_path / "db" / "r.db"), {"session": {"id": 9, "name": None}})
    assert out == tmp_path.resolve() / "db" / "report-session-9.html"
    named = q._default_output_path("r.db", {"session": {"id": 9, "name": "会话 ①:a.b-c"}})
    assert named.name == "report-会话_①_a.b-c.html" and named.parent == Path.cwd().resolve()


def test_output_path_as_given(run_db, tmp_path, monkeypatch):
    db, sid = run_db
    monkeypatch.chdir(tmp_path)
    assert q.generate_report(db, sid, output_path="out/deep/r.html") == Path("out/deep/r.html")
    assert (tmp_path / "out/deep/r.html").is_file()
    assert q.generate_report(db, sid, output_path=tmp_path / "p.html") == tmp_path / "p.html"
    assert q.generate_report(db, sid, output_path="") == Path(db).resolve().parent / "report-run-2024_05_01_x.html"
    # The database path may be a path object, as the store takes it.
    assert q.generate_report(Path(db), sid) == Path(db).resolve().parent / "report-run-2024_05_01_x.html"


def test_missing_session_writes_nothing(run_db, tmp_path):
    db, _ = run_db
    with pytest.raises(ValueError, match="^session #404 not found in DB$"):
        q.generate_report(db, 404, output_path=str(tmp_path / "x.html"))
    assert not (tmp_path / "x.html").exists()


@pytest.fixture
def fake_diff(monkeypatch):
    """A stand-in run diff, put where callers replace it (the module's
    `diff_sessions`, read at each use); records its calls."""
    import zorvat.analyzer.cazzum as cazzum

    seen = []
    module = types.SimpleNamespace()

    def diff_sessions(*args, **kwargs):
        seen.append((args, kwargs))
        if module.error:
            raise module.error
        return diff_report(baseline_session_id=args[1], run_session_id=kwargs["run_session"])

    module.diff_sessions = diff_sessions
    module.error = None
    module.seen = seen
    monkeypatch.setattr(cazzum, "diff_sessions", diff_sessions)
    return module


def test_diff_is_embedded_with_the_built_in_defaults(run_db, fake_diff, tmp_path):
    db, sid = run_db
    page = q.generate_report(db, sid, output_path=tmp_path / "r.html", baseline_session_id=1,
                             include_diff=1).read_text("utf-8")
    assert fake_diff.seen == [((q.resolve_db_path(db), 1), {"run_session": sid})]
    assert f"baseline #1 ↔ run #{sid}" in page


@pytest.mark.parametrize("error", [ValueError("Baseline session 1 has no recorded API calls"),
                                   KeyError("endpoints")])
def test_a_failed_diff_becomes_the_warning_card(run_db, fake_diff, capsys, monkeypatch, tmp_path, error):
    db, sid = run_db
    monkeypatch.chdir(tmp_path)
    fake_diff.error = error
    main("--db", db, "--session-id", str(sid), "--baseline-session-id", "1", "--include-diff", "-o", "r.html")
    assert capsys.readouterr() == ("report: r.html\n", "")
    page = Path("r.html").read_text("utf-8")
    assert f'<div class="card warn">diff embedding failed: {html.escape(str(error))}</div>' in page


def test_an_interrupt_inside_the_diff_is_not_a_warning(run_db, fake_diff, tmp_path):
    db, sid = run_db
    fake_diff.error = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        q.generate_report(db, sid, output_path=tmp_path / "r.html", baseline_session_id=1, include_diff=True)
    assert not (tmp_path / "r.html").exists()


@pytest.mark.parametrize("flags, expected", [(["--include-diff"], "--include-diff needs --baseline-session-id"),
                                             (["--baseline-session-id", "1"], "--baseline-session-id needs --include-diff")])
def test_either_diff_option_alone_embeds_nothing_and_says_so(run_db, fake_diff, capsys, tmp_path, flags, expected):
    db, sid = run_db
    out = tmp_path / "r.html"
    main("--db", db, "-o", str(out), *flags)
    page = out.read_text("utf-8")
    assert fake_diff.seen == [] and "card diff" not in page and "card warn" not in page
    assert capsys.readouterr() == (f"report: {out}\n", f"Warning: diff not embedded: {expected}\n")


def test_the_run_diff_of_a_recorded_flow_is_embedded(tmp_path, capsys):
    from helpers.run_flow import record_flow
    from zorvat.analyzer import cazzum

    flow = record_flow(tmp_path / "recordings.db")
    main("--db", flow.db_path, "--baseline-session-id", str(flow.baseline_id), "--include-diff")
    path = Path(capsys.readouterr().out.removeprefix("report: ").rstrip("\n"))
    assert path == tmp_path.resolve() / "report-run-20261214-1200.html"
    card = q._render_diff(cazzum.diff_sessions(flow.db_path, flow.baseline_id, run_session=flow.run_id))
    page = path.read_text("utf-8")
    assert "\n" + card + "\n" in page and "missing_in_run · 1" in card and "code_mismatch" in card


def test_a_baseline_without_calls_becomes_the_warning_card(run_db, tmp_path):
    db, sid = run_db
    empty = make_session(db, [], name="baseline-empty").session_id
    page = q.generate_report(db, sid, output_path=tmp_path / "r.html", baseline_session_id=empty,
                             include_diff=True).read_text("utf-8")
    assert (f'<div class="card warn">diff embedding failed: Baseline session #{empty} has no API calls.</div>'
            in page)


def test_command_reports_the_newest_run_session(run_db, capsys, monkeypatch):
    db, _ = run_db
    opened = []
    monkeypatch.setattr("webbrowser.open", lambda uri, *a, **k: opened.append(uri) or False)
    monkeypatch.setattr(sys, "argv", ["zorvat-report", "--bogus"])  # an explicit list wins
    assert main("--db", db, "--open") is None
    out = capsys.readouterr()
    path = Path(db).resolve().parent / "report-run-2024_05_01_x.html"
    assert out == (f"report: {path}\n", "")
    assert opened == [path.as_uri()]


def test_relative_output_prints_relative_and_opens_absolute(run_db, capsys, monkeypatch, tmp_path):
    db, sid = run_db
    monkeypatch.chdir(tmp_path)
    opened = []
    monkeypatch.setattr("webbrowser.open", lambda uri, *a, **k: opened.append(uri))
    main("--db", db, "--session-id", str(sid), "-o", "./reports//r.html", "--open")
    assert capsys.readouterr().out == "report: reports/r.html\n"
    assert opened == [(tmp_path / "reports" / "r.html").resolve().as_uri()]


@pytest.mark.parametrize("argv, status, err", [
    (["--session-id", "404"], 1, ": error: session #404 not found in DB\n"),
    ([], 2, ": error: no run-* session found; set 'record.enabled: true' in env.yaml and run pytest first.\n"),
    (["--session-id", "x"], 2, "invalid int value: 'x'"),
    (["--bogus"], 2, "unrecognized arguments: --bogus"),
])
def test_command_failures(recordings_db, capsys, argv, status, err):
    make_session(recordings_db, [], name="baseline")
    with pytest.raises(SystemExit) as exit_:
        main("--db", recordings_db, *argv)
    assert exit_.value.code == status
    out = capsys.readouterr()
    assert out.out == "" and err in out.err


@pytest.mark.parametrize("where, line", [
    ("db", "zorvat analyze report: error: recordings database not found: "),
    ("output", "zorvat analyze report: error: File exists: ")])
def test_unhandled_failures_end_in_one_line(run_db, tmp_path, capsys, where, line):
    db, sid = run_db
    (tmp_path / "file").write_text("x")
    argv = {"db": ["--db", str(tmp_path / "missing" / "r.db")],
            "output": ["--db", db, "-o", str(tmp_path / "file" / "r.html")]}[where]
    status, out, err = run_cli(capsys, "analyze", "report", *argv, "--session-id", str(sid))
    assert status == 1 and err.startswith(line) and err.count("\n") == 1


def test_command_word_and_help(run_db, tmp_path):
    db, sid = run_db
    done = subprocess.run([sys.executable, "-m", "zorvat", "analyze", "report", "--db", db, "-o",
                           str(tmp_path / "r.html")], capture_output=True, text=True)
    assert (done.returncode, done.stdout, done.stderr) == (0, f"report: {tmp_path / 'r.html'}\n", "")
    helped = subprocess.run([sys.executable, "-m", "zorvat", "analyze", "report", "--help"],
                            capture_output=True, text=True)
    assert "Render a run-* session as an HTML execution report." in helped.stdout
    assert "Open the generated report in the default browser" in helped.stdout


def test_loading_binds_the_store_and_leaves_the_run_diff_for_later():
    probe = ("import sys, zorvat.analyzer.quorley as q, zorvat.recorder.db as db;"
             "print('zorvat.analyzer.cazzum' in sys.modules, all(getattr(q, n) is getattr(db, n) for n in "
             "['DEFAULT_DB_PATH', 'get_api_calls', 'get_connection', 'get_session', 'get_test_outcomes', "
             "'list_run_sessions', 'resolve_db_path']))")
    done = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True)
    assert done.stdout == "False True\n"


# What pytest prints of a test's arguments and locals before the assertion: Python reprs in
# angle brackets, not markup. None of them may hide the lines after it.
PYTEST_REPRS = [
    "api_session = <api_tests.conftest.ApiSession object at 0x7f3a2c1d5e10>",
    "self = <test_orders.TestOrderSession object at 0x7f0c0b3a9f90>",
    "session = <requests.sessions.Session object at 0x7fa1b2c3d4e0>",
    "resp = <Response [401]>",
    "request = <FixtureRequest for <Function test_session_refresh>>",
    "login = <function login_with_token at 0x7f11aa22bb30>",
    "make_session = <bound method SessionFactory.make of <conftest.SessionFactory object at 0x7f00>>",
    "tokens = <generator object issued_tokens at 0x7f5566778899>",
    "store = <class 'api_tests.conftest.CredentialStore'>",
    "mod = <module 'api_tests.auth_session' from '/p/api_tests/auth_session.py'>",
    "mock_auth = <MagicMock name='refresh_token' id='140234'>",
    "get_pw = <MagicMock name='password' id='140235'>",
    "sess = <Session id='4f2a' user='admin'>",
    "excinfo = <ExceptionInfo AssertionError('token expired') tblen=2>",
    "m = <re.Match object; span=(0, 5), match='token'>",
    "pwd_file = <_io.TextIOWrapper name='/tmp/password.txt' mode='r' encoding='UTF-8'>",
    "lock = <unlocked _thread.lock object at 0x7f22>",
]


def failure_card(longrepr):
    """The failure text of a failed test's card, as the page shows it."""
    test = {"test_id": "t::a", "outcome": "failed", "calls": [], "duration_ms": 1.0, "longrepr": longrepr,
            "_anchor": "test-0"}
    [shown] = re.findall(r'<pre class="longrepr">(.*?)</pre>', q._render_html(page_data(tests=[test])), re.S)
    return html.unescape(shown)


@pytest.mark.parametrize("repr_line", PYTEST_REPRS)
def test_a_failed_card_keeps_the_assertion_after_pytest_reprs(repr_line):
    longrepr = "\n".join([
        "    def test_post_page(api_session, contract):",
        ">       assert resp.status_code == 200",
        f"E       AssertionError: got 401 after {repr_line.split(' = ')[1]}",
        "E       assert 401 == 200",
        "E        +  where 401 = <Response [401]>.status_code",
        "",
        repr_line,
        "contract = {'success': {'type': 'business_code', 'code_path': 'code'}, 'token_path': 'data.accessToken'}",
        "",
        "api_tests/test_post_page.py:7: AssertionError",
    ])
    assert failure_card(longrepr) == longrepr


@pytest.mark.parametrize("line, secret", [
    # The secret of a repr stays masked where its form says it is one.
    ("cookies = <RequestsCookieJar[<Cookie JSESSIONID=9f8e7d6c5b4a for 127.0.0.1/>]>", "9f8e7d6c5b4a"),
    ("auth = <HTTPBasicAuth password='Zq81-secret'>", "Zq81-secret"),
    ("creds = {'username': 'admin', 'password': 'Zq81-secret'}", "Zq81-secret"),
    ("url = 'http://admin:Zq81-secret@127.0.0.1:48080/admin-api'", "Zq81-secret"),
    ("E   AssertionError: <token>Zq81-secret</token>", "Zq81-secret"),
])
def test_secrets_in_a_repr_stay_masked(line, secret):
    longrepr = f"api_session = <api_tests.conftest.ApiSession object at 0x7f3a>\n{line}\nE   assert 401 == 200"
    shown = failure_card(longrepr)
    assert secret not in shown and "***" in shown
    assert shown.splitlines()[0] == "api_session = <api_tests.conftest.ApiSession object at 0x7f3a>"
    assert shown.splitlines()[-1] == "E   assert 401 == 200"
