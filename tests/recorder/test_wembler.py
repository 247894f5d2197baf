"""The in-process recorder against a real loopback server, through requests."""

import gc
import json
import logging
import math
import os
import sqlite3
import sys
import threading
import time
import types
from unittest import mock
from datetime import timedelta

import pytest
import requests
from requests.structures import CaseInsensitiveDict

from helpers.loopback import LoopbackServer, Reply
from helpers.recordings import read_calls, read_session
from zorvat.recorder import db
from zorvat.recorder.wembler import WemblerRecorder, _coerce_request_body_text, _safe_response_text, _to_str_dict

LOGGER = "zorvat.recorder.wembler"
NOTICE_TAIL = "            (further errors will be counted but not printed; see DEBUG log for tracebacks)\n"


def summary(n):
    return (f"[zorvat] in-process recorder reported {n} error(s) during this run; some api_calls rows may be "
            "missing. Re-run with logging enabled (e.g. `pytest --log-cli-level=ERROR`) to see the underlying "
            "tracebacks.\n")


def _events(req):
    def gen():
        while True:  # an endless event stream: only a client that does not read it can go on
            yield b"data: tick\n\n"
            time.sleep(0.05)
    return Reply(200, [("Content-Type", "text/event-stream")], chunks=gen())


@pytest.fixture(scope="module")
def server():
    with LoopbackServer() as s:
        s.route("GET", "/", lambda r: Reply.json({"root": True}))
        s.route("GET", "/api/users", lambda r: Reply.json({"code": 0, "data": {"id": 12345678901234567890123}}))
        s.route("POST", "/api/users", lambda r: Reply(201, [("Content-type", "application/json")], r.body))
        s.route("POST", "/login", lambda r: Reply.text("<html>ok</html>", "text/html; charset=utf-8",
                                                     headers=[("Set-Cookie", "SESSION=abc; Path=/")]))
        s.route("GET", "/file.bin", lambda r: Reply(200, [("Content-Type", "application/octet-stream")], b"\x00\xff"))
        s.route("GET", "/logo", lambda r: Reply(200, [("Content-Type", "image/png")], b"\x89PNG"))
        s.route("GET", "/plain", lambda r: Reply(200, [], b'{"untyped": 1}'))
        s.route("GET", "/events", _events)
        s.route("GET", "/short-events", lambda r: Reply(200, [("Content-Type", "text/event-stream")], b"data: 1\n\n"))
        s.route("GET", "/go", lambda r: Reply(302, [("Location", "/api/users")]))
        s.route("GET", "/fail", lambda r: Reply.json({"code": 500}, status=500))
        yield s


@pytest.fixture
def db_path(tmp_path):
    return str(tmp_path / ".zorvat" / "recordings.db")


@pytest.fixture
def recorder(db_path):
    made = []

    def make(**kw):
        r = WemblerRecorder(db_path, kw.pop("session_name", "run-test"), **kw)
        made.append(r)
        return r

    yield make
    for r in made:
        r.close()


def fake_response(url="http://h/x", method="GET", headers=None, body=None, status=200, resp_headers=None,
                  text="", elapsed=0.001):
    request = types.SimpleNamespace(url=url, method=method, headers=headers or {}, body=body)
    return types.SimpleNamespace(request=request, headers=resp_headers or {}, status_code=status, text=text,
                                 elapsed=timedelta(seconds=elapsed))


# ---- recording real traffic ---------------------------------------------------------


def test_records_calls_of_attached_sessions(server, recorder, db_path, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    current = {"test": "tests/test_users.py::test_create"}
    r = recorder(role="admin", test_id_provider=lambda: current["test"])
    sid = r.start()
    assert caplog.messages == [f"wembler recording session #{sid} (run-test) -> {db_path} (role=admin)"]
    admin, user = requests.Session(), requests.Session()
    r.attach(admin)
    r.attach(user, role="user")
    admin.get(server.url("/api/users?tag=a&tag=b&q="), headers={"Authorization": "Bearer secret", "tenant-id": "1"})
    user.post(server.url("/api/users"), json={"name": "张三", "id": 2**70})
    current["test"] = None
    user.post(server.url("/login"), data={"username": "u", "password": "p w"})
    admin.get(server.url(""))
    r.close()

    calls = read_calls(db_path, sid)
    assert [(c["seq"], c["method"], c["path"], c["actor"], c["status_code"]) for c in calls] == [
        (1, "GET", "/api/users", "admin", 200), (2, "POST", "/api/users", "user", 201),
        (3, "POST", "/login", "user", 200), (4, "GET", "/", "admin", 200)]
    get, post, login, root = calls
    assert get["scheme"] == "http" and get["host"] == f"127.0.0.1:{server.port}"
    assert get["query_params"] == {"tag": ["a", "b"], "q": ""} and post["query_params"] is None
    assert get["request_headers"]["Authorization"] == "***" and get["request_headers"]["tenant-id"] == "1"
    assert "Host" not in get["request_headers"] and "Connection" not in get["request_headers"]
    assert get["request_content_type"] == "" and get["request_body"] is None and get["request_body_text"] is None
    assert get["response_body"] == {"code": 0, "data": {"id": 12345678901234567890123}}
    assert get["content_type"] == "application/json" and get["response_headers"]["Content-Type"] == "application/json"
    assert get["test_id"] == "tests/test_users.py::test_create" and login["test_id"] is None
    assert isinstance(get["duration_ms"], int) and get["duration_ms"] >= 0
    assert post["request_content_type"] == "application/json"
    assert post["request_body"] == {"name": "张三", "id": 2**70}
    # The server answered with the header spelled "Content-type": still JSON, stored as JSON.
    assert post["content_type"] == "application/json" and post["response_body"] == post["request_body"]
    assert login["request_body"] == {"username": "u", "password": "p w"}
    assert login["response_body"] is None and login["response_body_text"] == "<html>ok</html>"
    assert login["response_headers"]["Set-Cookie"] == "***"
    assert root["path"] == "/"
    session = read_session(db_path, sid)
    assert session["base_url"] == server.base_url and session["role"] == "admin" and session["name"] == "run-test"
    assert r.failure_count == 0 and r._seq == 4


def test_bodies_that_must_not_be_read(server, recorder, db_path):
    r = recorder()
    sid = r.start()
    s = requests.Session()
    r.attach(s)
    assert s.get(server.url("/file.bin")).content == b"\x00\xff"
    s.get(server.url("/logo"))
    s.get(server.url("/plain"))
    s.get(server.url("/short-events"))
    streamed = s.get(server.url("/events"), stream=True, timeout=5)
    assert next(streamed.iter_content(64)).startswith(b"data")  # the test still reads its own stream
    streamed.close()
    r.close()
    rows = {c["path"]: c for c in read_calls(db_path, sid)}
    for path in ("/file.bin", "/logo", "/short-events", "/events"):
        assert rows[path]["response_body_text"] is None and rows[path]["response_body"] is None, path
    assert rows["/events"]["content_type"] == "text/event-stream"
    assert rows["/plain"]["content_type"] == "" and rows["/plain"]["response_body"] == {"untyped": 1}


def test_a_redirect_records_every_response(server, recorder, db_path):
    r = recorder()
    sid = r.start()
    s = requests.Session()
    r.attach(s)
    assert s.get(server.url("/go")).status_code == 200
    r.close()
    assert [(c["path"], c["status_code"]) for c in read_calls(db_path, sid)] == [("/go", 302), ("/api/users", 200)]


def test_filter_uses_no_sequence_number(server, recorder, db_path):
    r = recorder(filter_prefixes=["/api"], allowed_hosts="127.0.0.1")
    sid = r.start()
    s = requests.Session()
    r.attach(s)
    s.get(server.url("/"))
    s.get(f"http://localhost:{server.port}/api/users")
    s.get(server.url("/api/users"))
    r.close()
    assert [(c["seq"], c["host"]) for c in read_calls(db_path, sid)] == [(1, f"127.0.0.1:{server.port}")]


def test_attach_rules(server, recorder, db_path):
    r = recorder(role="admin")
    s = requests.Session()
    with pytest.raises(RuntimeError, match=r"^WemblerRecorder\.start\(\) must be called before attach\(\)$"):
        r.attach(s)
    assert s.hooks["response"] == []
    sid = r.start()
    with pytest.raises(TypeError):
        r.attach(s, role=3)
    r.attach(s, role="")
    r.attach(s)
    s.hooks.pop("response")
    r.attach(s, role=None)  # the list is made again when missing
    assert [h.actor for h in s.hooks["response"]] == ["admin"]
    twice = requests.Session()
    r.attach(twice, role="")
    r.attach(twice)
    twice.get(server.url("/"))
    r.close()
    assert [c["actor"] for c in read_calls(db_path, sid)] == ["", "admin"]
    with pytest.raises(RuntimeError):
        r.attach(requests.Session())


def test_hook_returns_the_response_and_ignores_client_options(recorder):
    r = recorder()
    r.start()
    s = types.SimpleNamespace(hooks={})
    r.attach(s)
    hook = s.hooks["response"][0]
    resp = fake_response()
    assert hook(resp, timeout=3, verify=True, cert=None, proxies={}, stream=False) is resp
    assert hook(response=resp) is resp
    assert hook(None) is None  # a failure inside is counted, never raised
    assert r.failure_count == 1


def test_the_hook_calls_a_subclass_record(db_path):
    # The hook records directly for the class itself; a subclass's _record must still be the one called.
    seen = []

    class Tracing(WemblerRecorder):
        def _record(self, response, *, actor):
            seen.append((response.status_code, actor))
            super()._record(response, actor=actor)

    r = Tracing(db_path, "run-sub", role="admin")
    r.start()
    s = types.SimpleNamespace(hooks={})
    r.attach(s)
    s.hooks["response"][0](fake_response(status=201))
    r.close()
    assert seen == [(201, "admin")]
    assert [c["status_code"] for c in read_calls(db_path, r.session_id)] == [201]


def test_a_record_patched_on_the_class_is_called(db_path):
    # The hook's direct path is only for the class's own _record: a test that patches it must see every call.
    r = WemblerRecorder(db_path, "run-patch", role="admin")
    r.start()
    s = types.SimpleNamespace(hooks={})
    r.attach(s)
    with mock.patch.object(WemblerRecorder, "_record") as patched:
        s.hooks["response"][0](fake_response(status=201))
    s.hooks["response"][0](fake_response(status=202))  # the class's own again once the patch is gone
    r.close()
    assert [(c.args[0].status_code, c.kwargs) for c in patched.call_args_list] == [(201, {"actor": "admin"})]
    assert [c["status_code"] for c in read_calls(db_path, r.session_id)] == [202]


def test_interrupts_are_not_recording_errors(recorder):
    def interrupt():
        raise KeyboardInterrupt

    r = recorder(test_id_provider=interrupt)
    r.start()
    s = types.SimpleNamespace(hooks={})
    r.attach(s)
    with pytest.raises(KeyboardInterrupt):
        s.hooks["response"][0](fake_response())
    assert r.failure_count == 0


def test_never_started_or_closed_recorders_record_nothing(recorder, db_path, capsys):
    r = recorder()
    r._record(fake_response(), actor=None)
    r.record_test_outcome(test_id="t", outcome="passed", when_phase="call")
    r.close()
    assert capsys.readouterr().err == ""
    assert r.failure_count == 0 and r.conn is None and r.session_id is None
    import os
    assert not os.path.exists(db_path)
    sid = r.start()
    r.close()
    r._record(fake_response(), actor=None)
    r.record_test_outcome(test_id="t", outcome="passed", when_phase="call")
    assert r.failure_count == 0 and r.session_id == sid and r._seq == 0
    assert read_calls(db_path, sid) == []


def test_start_twice_makes_one_session(recorder, db_path, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    r = recorder(role="")
    assert r.role is None
    first = r.start()
    assert r.start() == first
    assert caplog.messages == [f"wembler recording session #{first} (run-test) -> {db_path} (role=-)"]
    with db.get_connection(db_path) as conn:
        assert [s["id"] for s in db.hobbart(conn)] == [first]
        assert db.get_session(conn, first)["role"] is None


def test_constructor_arguments(tmp_path):
    path = str(tmp_path / "r.db")
    r = WemblerRecorder(path, "run-x", filter_prefixes=("/a", "/b"), allowed_hosts=["Example.com"],
                        include_browser_noise=1, commit_interval=2.9)
    assert (r.db_path, r.session_name, r.role) == (path, "run-x", None)
    assert r.filter_prefixes == ["/a", "/b"] and r.allowed_hosts == ["example.com"]
    assert r.include_browser_noise is True and r._commit_interval == 2
    assert r.conn is None and r.session_id is None and r.test_id_provider is None and r.failure_count == 0
    assert WemblerRecorder(path, "s", commit_interval=0)._commit_interval == 1
    assert WemblerRecorder(path, "s", commit_interval=-4)._commit_interval == 1
    assert WemblerRecorder(db_path=path, session_name="s")._commit_interval == 20
    assert WemblerRecorder(path, "s", commit_interval=10**30)._commit_interval >= 2**63 - 1
    loose = WemblerRecorder(path, "s", include_browser_noise=None, allowed_hosts={"A.example"})
    assert loose.include_browser_noise is False and loose.allowed_hosts == ["a.example"]
    assert WemblerRecorder(path, "s", allowed_hosts=None).allowed_hosts == []
    for args, kwargs in [((tmp_path, "s"), {}), ((path, 1), {}), ((path, "s"), {"role": 1}),
                         ((path, "s"), {"commit_interval": "5"}), ((path, "s", None), {}),
                         ((path, "s"), {"unknown": 1}), ((path, "s"), {"allowed_hosts": 5}),
                         ((path, "s"), {"filter_prefixes": "/api"})]:
        with pytest.raises(TypeError):
            WemblerRecorder(*args, **kwargs)
    assert not (tmp_path / "r.db").exists()


# ---- batches, outcomes and failures ---------------------------------------------------


def test_an_outcome_waits_with_the_calls_before_it_and_is_written_after_them(server, recorder, db_path):
    # The outcome joins the batch of the calls before it: the test's thread never waits for
    # a commit, and the recorder's thread writes it after those calls within a second.
    r = recorder(commit_interval=20)
    sid = r.start()
    s = requests.Session()
    r.attach(s)
    for _ in range(6):  # the first one also writes the base URL, which commits it
        s.get(server.url("/"))
    assert r._uncommitted == 5 and len(read_calls(db_path, sid)) == 1
    r.record_test_outcome(test_id="t::a", outcome="failed", when_phase="call", duration_ms=12.9, longrepr="E x")
    other = sqlite3.connect(db_path)
    try:
        deadline = time.monotonic() + 5
        while other.execute("SELECT count(*) FROM test_outcomes").fetchone() == (0,) and time.monotonic() < deadline:
            time.sleep(0.02)
        # one transaction: the calls before the outcome are there with it
        assert other.execute("SELECT count(*) FROM api_calls").fetchone() == (6,)
    finally:
        other.close()
    assert r._uncommitted == 0
    with db.get_connection(db_path) as conn:
        assert db.get_test_outcomes(conn, sid) == [{"session_id": sid, "test_id": "t::a", "outcome": "failed",
                                                    "when_phase": "call", "duration_ms": 12, "longrepr": "E x"}]
    for kwargs in [{"outcome": "passed", "when_phase": "call"}, {"test_id": 1, "outcome": "p", "when_phase": "c"},
                   {"test_id": "t", "outcome": "p", "when_phase": "c", "duration_ms": "1"},
                   {"test_id": "t", "outcome": "p", "when_phase": "c", "longrepr": 5}]:
        with pytest.raises(TypeError):
            r.record_test_outcome(**kwargs)
    with pytest.raises(TypeError):
        r.record_test_outcome("t", "passed", "call")


@pytest.mark.parametrize("body, ct", [
    ('{"名": "值", "e": "é"}'.encode(), "application/json"),
    (b'{"a": "\xff\xfe ok"}', "application/json"),
    (b"cut \xe4\xb8", "text/plain; charset=utf-8"),
    (b"surrogate \xed\xa0\x80 and overlong \xc0\xaf", "text/html; charset=UTF-8"),
    (b"", "application/json"),
])
def test_a_utf8_body_is_stored_as_requests_reads_it(server, recorder, db_path, body, ct):
    # A valid body is taken as its bytes; any other goes through the host's decoder.
    path = f"/utf8/{abs(hash((body, ct)))}"
    server.route("GET", path, lambda r: Reply(200, [("Content-Type", ct)], body))
    r = recorder()
    sid = r.start()
    s = requests.Session()
    r.attach(s)
    resp = s.get(server.url(path))
    r.close()
    assert resp.encoding.lower() == "utf-8"
    assert read_calls(db_path, sid)[0]["response_body_text"] == resp.text


# Texts that need escapes before, across and after eight-byte words, and names that one
# side drops and the other keeps: every call's columns are json.dumps of what it sent.
ODD_TEXTS = ["", "a", "1234567", "12345678", 'quote"at8', "back\\slash.in.the.middle", "tab\tand\nnewline",
             "\x01\x1f\x7f control", "中文 and é: multi-byte", "ends with a quote\"", "\"", "x" * 40 + "\\",
             # Long texts, counted before they are written: escapes after a long plain head, and from the start.
             "p" * 20000 + "\"\\\n\x01" * 3000, "\"" * 17000]


def test_stored_columns_are_what_json_writes_for_any_text(recorder, db_path):
    r = recorder(commit_interval=5)
    sid = r.start()
    for i, text in enumerate(ODD_TEXTS * 2):  # each name a second time: judged once, written the same
        req = {"Host": "h", "Content-Length": "1", f"X-Odd-{i % 3}": text, "Authorization": text or "x"}
        resp = {"Host": text, "Content-Length": "2", "Connection": "close", "X-Text": text}
        r._record(fake_response(url=f"http://h/p?q={i}", headers=req, resp_headers=resp, text=json.dumps({"k": text}),
                                body=json.dumps([text])), actor=None)
    r.close()
    with sqlite3.connect(db_path) as conn:
        rows = conn.execute("SELECT request_headers, response_headers, response_body, request_body FROM api_calls "
                            "WHERE session_id = ? ORDER BY seq", (sid,)).fetchall()
    assert len(rows) == 2 * len(ODD_TEXTS)
    for i, (text, row) in enumerate(zip(ODD_TEXTS * 2, rows)):
        dumps = lambda v: json.dumps(v, ensure_ascii=False)  # noqa: E731
        assert row == (dumps({f"X-Odd-{i % 3}": text, "Authorization": "***"}),
                       dumps({"Host": text, "Content-Length": "2", "X-Text": text}),
                       dumps({"k": text}), dumps([text])), (i, text)


def test_batch_commits_every_interval(server, recorder, db_path):
    r = recorder(commit_interval=3)
    sid = r.start()
    s = requests.Session()
    r.attach(s)
    seen = []
    for _ in range(7):
        s.get(server.url("/"))
        seen.append((r._uncommitted, len(read_calls(db_path, sid))))
    # The first call's new host writes the base URL, which commits.
    assert seen == [(0, 1), (1, 1), (2, 1), (0, 4), (1, 4), (2, 4), (0, 7)]


@pytest.mark.parametrize("via", ["requests", "hook"])
@pytest.mark.parametrize("interval", [1, 3])
def test_a_batch_is_committed_by_the_thread_soon_after_its_last_call(server, recorder, db_path, via, interval):
    # The call that completes a batch does not wait for its commit (no call of the test costs
    # one): the recorder's thread commits it at once, and other connections see it moments later.
    r = recorder(commit_interval=interval)
    sid = r.start()
    if via == "requests":
        s = requests.Session()
        r.attach(s)
        send = lambda i: s.get(server.url(f"/?i={i}"))  # noqa: E731
    else:
        send = lambda i: r._record(fake_response(url=f"http://h/p{i}"), actor=None)  # noqa: E731
    other = sqlite3.connect(db_path)
    try:
        for n in range(1, 14):
            send(n)
            # The first call commits with the base URL; then every interval-th call completes a batch.
            committed = 1 + (n - 1) // interval * interval
            deadline = time.monotonic() + 0.9  # before the commit delay of a batch that is not full
            while True:
                visible = [row[0] for row in other.execute(
                    "SELECT seq FROM api_calls WHERE session_id = ? ORDER BY seq", (sid,))]
                if len(visible) >= committed or time.monotonic() > deadline:
                    break
                time.sleep(0.002)
            assert visible == list(range(1, committed + 1)), n
    finally:
        other.close()


@pytest.mark.parametrize("pages", [None, 4096])
def test_the_log_is_checkpointed_while_the_run_goes_on(recorder, db_path, pages):
    # A new database gets 16 KiB pages; one made before (4 KiB pages) keeps them. Either way
    # the log is checkpointed at about 4 MB.
    if pages:
        os.makedirs(os.path.dirname(db_path))
        made = sqlite3.connect(db_path)
        made.execute(f"PRAGMA page_size = {pages}")
        made.execute("PRAGMA journal_mode = WAL")
        made.close()
    r = recorder(commit_interval=20)
    sid = r.start()
    json_type = {"Content-Type": "application/json"}
    body = json.dumps({"data": "x" * 8000})  # each row takes a few pages: 700 rows log about 11 MB
    for i in range(700):
        r._record(fake_response(url=f"http://h/p{i}", text=body, resp_headers=json_type), actor=None)
    # Checkpoints copy the log into the database file (which otherwise keeps its size until close),
    # and the log is written again from its start instead of growing.
    deadline = time.monotonic() + 10
    while os.path.getsize(db_path) < 3_000_000 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert os.path.getsize(db_path) >= 3_000_000
    assert os.path.getsize(db_path + "-wal") < 8_000_000
    r.close()
    with sqlite3.connect(db_path) as check:
        assert check.execute("PRAGMA integrity_check").fetchone() == ("ok",)
        assert check.execute("PRAGMA page_size").fetchone() == (pages or 16384,)
    assert [c["seq"] for c in read_calls(db_path, sid)] == list(range(1, 701))


VARIANTS = ["http://h/p?a=1", "http://h/p?a=2&b=3#frag", "http://h/p#frag?a=1", "http://h/p?a=1#x?b=2", "http://h/p?",
            "http://h/p?a=x y", "http://h/p?a=\\b", "http://h/p?a=%20b", "http://h/p", "http://h/p;v?a=1",
            "http://H/p?a=4", "http://h:80/p?a=5", "http://h?a=6", "http://h/static/x.js?v=1", "http://other/p?a=7"]


def test_a_url_seen_before_is_split_and_filtered_as_the_first_time(tmp_path):
    # One recorder meets each base again after the others; each of the others meets its URL once.
    def record(db_path, urls):
        r = WemblerRecorder(str(db_path), "run-urls", allowed_hosts=["h", "h:80"])
        sid = r.start()
        for url in urls:
            r._record(fake_response(url=url), actor=None)
        r.close()
        return [(c["host"], c["path"], c["query_params"]) for c in read_calls(db_path, sid)]

    again = record(tmp_path / "again.db", VARIANTS + VARIANTS)
    once = [row for i, url in enumerate(VARIANTS) for row in record(tmp_path / f"once{i}.db", [url])]
    assert again == once + once
    assert len(once) == len(VARIANTS) - 2  # the script and the other host are left out


def _fail_inserts_at(db_path, path):
    with sqlite3.connect(db_path) as conn:
        conn.execute(f"CREATE TRIGGER fail_insert BEFORE INSERT ON api_calls WHEN NEW.path = '{path}' "
                     "BEGIN SELECT RAISE(ABORT, 'insert refused'); END")


def test_failed_insert_leaves_a_gap_and_is_counted(server, recorder, db_path, caplog, capsys):
    r = recorder()
    sid = r.start()
    _fail_inserts_at(db_path, "/fail")
    s = requests.Session()
    r.attach(s)
    s.get(server.url("/"))
    assert s.get(server.url("/fail")).status_code == 500
    s.get(server.url("/"))
    assert r.failure_count == 1
    assert [rec.getMessage() for rec in caplog.records] == ["failed to insert wembler api_call row"]
    assert caplog.records[0].exc_info[1].args == ("insert refused",)
    # A failure handled inside the recording prints no notice; the next one reaching the hook does not either.
    hook = s.hooks["response"][0]
    hook(fake_response(url="http://h:99999/x"))
    assert r.failure_count == 2
    r.close()
    err = capsys.readouterr().err
    assert err == summary(2)
    assert [c["seq"] for c in read_calls(db_path, sid)] == [1, 3]


def test_a_failed_insert_just_before_a_hook_failure_is_counted_first(recorder, db_path, capsys):
    r = recorder()
    sid = r.start()
    _fail_inserts_at(db_path, "/fail")
    s = types.SimpleNamespace(hooks={})
    r.attach(s)
    hook = s.hooks["response"][0]
    hook(fake_response(url="http://h/a"))
    hook(fake_response(url="http://h/fail"))
    hook(fake_response(url="http://h:99999/x"))  # at once: the failure before it is already the first
    r.close()
    assert capsys.readouterr().err == summary(2)
    assert [c["seq"] for c in read_calls(db_path, sid)] == [1]


@pytest.mark.parametrize("status, error", [(None, AttributeError), (object(), TypeError)])
def test_unreadable_status_code_counts_as_a_failed_insert(recorder, db_path, caplog, status, error):
    r = recorder()
    sid = r.start()
    broken = fake_response(url="http://h/a", status=status)
    if status is None:
        del broken.status_code
    r._record(broken, actor=None)
    r._record(fake_response(url="http://h/b"), actor=None)
    assert r.failure_count == 1
    (record,) = caplog.records
    assert record.getMessage() == "failed to insert wembler api_call row"
    assert isinstance(record.exc_info[1], error)
    r.close()
    assert [c["seq"] for c in read_calls(db_path, sid)] == [2]


def test_first_hook_failure_prints_the_notice_once(recorder, db_path, caplog, capsys):
    r = recorder()
    r.start()
    s = types.SimpleNamespace(hooks={})
    r.attach(s)
    hook = s.hooks["response"][0]
    jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJlX3RoYXRfaXNfbG9uZw"
    hook(fake_response(url="https://user:pa55@api.example.com:99999/x?y=1&access_token=s3cr3t", method="POST"))
    hook(fake_response(url=f"http://h:abc/reset/{jwt}"))
    err = capsys.readouterr().err
    assert err.startswith("[zorvat] in-process recorder FAILED on POST https://api.example.com:99999/x?y=1&access_token=***\n"
                          "            ValueError: Port out of range 0-65535\n" + NOTICE_TAIL)
    assert "Traceback (most recent call last)" in err and "pa55" not in err and "s3cr3t" not in err
    assert err.count("FAILED") == 1
    assert [rec.getMessage() for rec in caplog.records] == [
        "wembler recorder failed for POST https://api.example.com:99999/x?y=1&access_token=***",
        "wembler recorder failed for GET http://h:abc/reset/***"]
    assert all(rec.exc_info and rec.levelno == logging.ERROR for rec in caplog.records)
    assert r.failure_count == 2
    r.close()
    r.close()
    assert capsys.readouterr().err == summary(2) * 2


@pytest.mark.parametrize("resp", [
    fake_response(url=""),
    types.SimpleNamespace(request=None, headers={}, status_code=200),
    types.SimpleNamespace(request=types.SimpleNamespace(method="GET"), headers={}, status_code=200),
])
def test_responses_without_a_url_record_nothing(recorder, resp):
    r = recorder()
    r.start()
    r._record(resp, actor=None)
    assert r._seq == 0 and r.failure_count == 0


def test_failed_outcome_and_base_url_update_are_counted(recorder, db_path, caplog, capsys):
    r = recorder()
    sid = r.start()
    with sqlite3.connect(db_path) as conn:
        conn.execute("CREATE TRIGGER no_outcome BEFORE INSERT ON test_outcomes "
                     "BEGIN SELECT RAISE(ABORT, 'no outcomes'); END")
        conn.execute("CREATE TRIGGER no_base BEFORE UPDATE OF base_url ON sessions "
                     "BEGIN SELECT RAISE(ABORT, 'no base url'); END")
    r.record_test_outcome(test_id="t::b", outcome="passed", when_phase="setup")
    r.record_test_outcome(test_id="t::c", outcome="passed", when_phase="call", duration_ms=10**20)
    r._record(fake_response(url="https://api.example.com/x"), actor="a")
    r._record(fake_response(url="https://api.example.com/y"), actor="a")
    assert [rec.getMessage() for rec in caplog.records] == [
        "failed to record test outcome t::b/setup", "failed to record test outcome t::c/call",
        "failed to update inferred base_url"]
    assert r.failure_count == 3 and r._current_base_url == "https://api.example.com"
    assert capsys.readouterr().err == ""
    r.close()
    assert read_session(db_path, sid)["base_url"] == ""
    assert [c["path"] for c in read_calls(db_path, sid)] == ["/x", "/y"]


@pytest.mark.parametrize("interval", [1, 3])
def test_failed_batch_commit_is_retried_by_the_next_call(recorder, db_path, caplog, interval):
    r = recorder(commit_interval=interval)
    sid = r.start()
    fillers = [f"/f{i}" for i in range(interval - 1)]
    r._record(fake_response(url="http://h/warm"), actor=None)
    # A deferred constraint makes COMMIT itself fail until the offending row is gone.
    r.conn.execute("PRAGMA foreign_keys = ON")
    r.conn.execute("CREATE TABLE guard (ref INTEGER REFERENCES sessions (id) DEFERRABLE INITIALLY DEFERRED)")
    r.conn.execute("CREATE TRIGGER poison AFTER INSERT ON api_calls WHEN NEW.path = '/poison' "
                   "BEGIN INSERT INTO guard VALUES (999999); END")
    r.conn.execute("CREATE TRIGGER cure AFTER INSERT ON api_calls WHEN NEW.path = '/cure' BEGIN DELETE FROM guard; END")
    for path in [*fillers, "/poison"]:
        r._record(fake_response(url=f"http://h{path}"), actor=None)
    # logged, not counted: the rows wait and are written again, so nothing is lost
    assert r.failure_count == 0 and r._uncommitted == interval
    assert [rec.getMessage() for rec in caplog.records] == ["wembler batch commit failed"]
    r._record(fake_response(url="http://h/cure"), actor=None)
    # The batch is complete again: it is committed soon (by this call or the
    # recorder's thread, which the call does not wait for), every row once.
    deadline = time.monotonic() + 10
    while True:
        with sqlite3.connect(db_path) as other:
            paths = [row[0] for row in other.execute(
                "SELECT path FROM api_calls WHERE session_id = ? ORDER BY seq", (sid,))]
        if len(paths) > 1 or time.monotonic() > deadline:
            break
        time.sleep(0.01)
    assert paths == ["/warm", *fillers, "/poison", "/cure"]
    assert r.failure_count == 0 and r._uncommitted == 0


def test_a_batch_whose_transaction_is_given_up_is_written_again(recorder, db_path, caplog):
    r = recorder(commit_interval=4)
    sid = r.start()
    r._record(fake_response(url="http://h/warm"), actor=None)
    _fail_inserts_at(db_path, "/fail")
    # As SQLite does on a full disk: the insert fails and the whole transaction is rolled back.
    with sqlite3.connect(db_path) as conn:
        conn.execute("CREATE TRIGGER give_up BEFORE INSERT ON api_calls WHEN NEW.path = '/give-up' "
                     "BEGIN SELECT RAISE(ROLLBACK, 'disk full'); END")
    for path in ["/a", "/fail", "/b", "/give-up", "/c"]:
        r._record(fake_response(url=f"http://h{path}"), actor=None)
    r.close()
    assert [(c["seq"], c["path"]) for c in read_calls(db_path, sid)] == [(1, "/warm"), (2, "/a"), (4, "/b"), (6, "/c")]
    # the rows before the one that ended the transaction are written again at once
    assert [rec.getMessage() for rec in caplog.records] == [
        "failed to insert wembler api_call row", "failed to insert wembler api_call row"]
    assert r.failure_count == 2  # the two rows lost


def test_a_body_nested_too_deep_fails_in_its_own_call(recorder, db_path, capsys):
    r = recorder()
    sid = r.start()
    s = types.SimpleNamespace(hooks={})
    r.attach(s)
    hook = s.hooks["response"][0]
    json_type = {"Content-Type": "application/json"}
    hook(fake_response(url="http://h/first", text="{}", resp_headers=json_type))
    deep, nested = "[" * 1100 + "]" * 1100, "[" * 600 + "]" * 600
    hook(fake_response(url="http://h/deep", text=deep, resp_headers=json_type))
    # Failed before it was numbered, and reported as the hook reports any failure of its call.
    assert r.failure_count == 1 and r._seq == 1
    assert capsys.readouterr().err.startswith("[zorvat] in-process recorder FAILED on GET http://h/deep\n")
    hook(fake_response(url="http://h/nested", text=nested, resp_headers=json_type))
    r.close()
    calls = read_calls(db_path, sid)
    assert [c["path"] for c in calls] == ["/first", "/nested"]
    assert calls[1]["response_body_text"] == nested and calls[1]["response_body"] == json.loads(nested)


def test_a_recorder_dropped_without_close_keeps_its_rows(db_path):
    r = WemblerRecorder(db_path, "run-drop", commit_interval=20)
    sid = r.start()
    for i in range(4):
        r._record(fake_response(url=f"http://h/p{i}"), actor=None)
    del r
    gc.collect()
    assert [c["seq"] for c in read_calls(db_path, sid)] == [1, 2, 3, 4]


def test_half_started_recorder_retries_with_a_new_connection(recorder, db_path):
    db.init_db(db_path).close()
    with sqlite3.connect(db_path) as conn:
        conn.execute("CREATE TRIGGER no_session BEFORE INSERT ON sessions BEGIN SELECT RAISE(ABORT, 'nope'); END")
    r = recorder()
    with pytest.raises(sqlite3.Error, match="nope"):
        r.start()
    first = r.conn
    assert first is not None and r.session_id is None
    s = types.SimpleNamespace(hooks={})
    r.attach(s)
    s.hooks["response"][0](fake_response())
    r.record_test_outcome(test_id="t", outcome="passed", when_phase="call")
    assert r._seq == 0 and r.failure_count == 0
    with sqlite3.connect(db_path) as conn:
        conn.execute("DROP TRIGGER no_session")
    sid = r.start()
    assert first.closed and r.conn is not first and r.session_id == sid


def test_elapsed_time_and_test_id_provider_fallbacks(recorder, db_path):
    def boom():
        raise RuntimeError("no test")

    for provider, expected in [(lambda: 7, None), (boom, None), (lambda: "t::x", "t::x"), (None, None)]:
        r = recorder(test_id_provider=provider)
        sid = r.start()
        r._record(fake_response(elapsed=0.0129), actor=None)
        broken = fake_response()
        broken.elapsed = None
        r._record(broken, actor=None)
        r.close()
        calls = read_calls(db_path, sid)
        assert [c["duration_ms"] for c in calls] == [12, 0]
        assert calls[0]["test_id"] == expected


class _TimedeltaSubclass(timedelta):
    def total_seconds(self):
        return 2.5


class _ResponseSubclass(requests.Response):
    @property
    def text(self):
        return "from the subclass"


def _real_response(content, encoding, elapsed, cls=requests.Response):
    resp = cls()
    resp._content, resp.encoding, resp.elapsed, resp.status_code = content, encoding, elapsed, 200
    resp.headers["Content-Type"] = "text/plain"
    resp.request = requests.Request("GET", "http://h/x").prepare()
    return resp


@pytest.mark.parametrize("content, encoding, elapsed, cls", [
    (b"plain", "utf-8", timedelta(microseconds=12_999), requests.Response),
    ("张三".encode() + b"\xff\xed\xa0\x80\xf0\x9f", "utf-8", timedelta(seconds=-1, microseconds=1), requests.Response),
    (b"", "UTF-8", timedelta(days=-100_000, microseconds=7), requests.Response),
    (b"\xe9t\xe9", "utf8", timedelta(days=100_001, seconds=3), requests.Response),
    (b"\xe9t\xe9", "latin-1", timedelta(days=999_999_999, hours=23), requests.Response),
    (b"{\"a\": 1}", None, _TimedeltaSubclass(seconds=1), requests.Response),
    (b"plain", "utf-8", timedelta(milliseconds=5), _ResponseSubclass),
], ids=["ascii", "invalid-utf8", "empty-far-past", "utf8-spelling-far-future", "latin-1-longest", "no-encoding",
        "subclass-text"])
def test_a_real_response_is_stored_with_its_own_text_and_elapsed_time(recorder, db_path, content, encoding, elapsed,
                                                                      cls):
    # The recorder reads requests' own Response and timedelta without their Python code where it
    # can: what it stores must be what .text and .total_seconds() give.
    r = recorder()
    sid = r.start()
    resp = _real_response(content, encoding, elapsed, cls)
    r._record(resp, actor=None)
    r.close()
    (call,) = read_calls(db_path, sid)
    oracle = _real_response(content, encoding, elapsed, cls)
    assert call["response_body_text"] == oracle.text
    assert call["duration_ms"] == math.trunc(oracle.elapsed.total_seconds() * 1000)


def test_url_parts(recorder, db_path):
    r = recorder()
    sid = r.start()
    for url in ["HTTP://API.Example.com", "http://h/a/b;jsessionid=1?x=1#frag", "http://[::1]:8080/v6", "//h/x"]:
        r._record(fake_response(url=url, method=""), actor=None)
    r.close()
    assert [(c["scheme"], c["host"], c["path"], c["query_params"], c["method"]) for c in read_calls(db_path, sid)] == [
        ("http", "api.example.com", "/", None, "GET"), ("http", "h", "/a/b", {"x": "1"}, "GET"),
        ("http", "[::1]:8080", "/v6", None, "GET"), ("http", "h", "/x", None, "GET")]


def test_content_type_lookup(recorder, db_path):
    r = recorder()
    sid = r.start()
    r._record(fake_response(headers={"Content-type": "application/json"}, body='{"a": 1}'), actor=None)
    r._record(fake_response(headers={"Content-Type": "text/plain", "content-type": "application/json"},
                            body='{"a": 2}'), actor=None)
    r._record(fake_response(headers={"content-type": "", "Content-Type": "application/json"}, body="[]"), actor=None)
    r._record(fake_response(headers={"CONTENT-TYPE": "text/plain", "Content-type": "application/json"}, body="[1]",
                            resp_headers={"content-TYPE": "application/json"}, text='{"b": 2}'), actor=None)
    r.close()
    calls = read_calls(db_path, sid)
    # Header names are case-insensitive: any spelling is the content type, the two usual ones first.
    assert [(c["request_content_type"], c["request_body"]) for c in calls] == [
        ("application/json", {"a": 1}), ("application/json", {"a": 2}), ("application/json", []), ("text/plain", [1])]
    assert (calls[3]["content_type"], calls[3]["response_body"]) == ("application/json", {"b": 2})


def test_base_url_is_inferred_once_per_scheme_and_host(recorder, db_path):
    r = recorder()
    sid = r.start()
    for url in ["http://api.example.com/a", "http://api.example.com/b", "https://api.example.com/c"]:
        r._record(fake_response(url=url), actor=None)
    assert r._seen_host_keys == {("http", "api.example.com"), ("https", "api.example.com")}
    assert r._recorded_calls[0] == {"scheme": "http", "host": "api.example.com", "path": "/a", "method": "GET",
                                    "status_code": 200}
    r.close()
    assert read_session(db_path, sid)["base_url"] == "http://api.example.com"


# ---- the three helpers ---------------------------------------------------------------


class SubclassedHeaders(CaseInsensitiveDict):
    def items(self):
        return [(k, "overridden") for k in self]


class ItemsFail:
    def items(self):
        raise RuntimeError("no items")


@pytest.mark.parametrize("headers, expected", [
    (None, {}),
    ({"A": "1", "B": None}, {"A": "1", "B": ""}),
    ([("A", "1"), ("B", "2"), ("A", "3")], {"A": "3", "B": "2"}),
    ((("X", ["a", None, b"c"]),), {"X": "a, , c"}),
    ({b"K\xe9": b"v\xe9", "N": 5, "T": ("x",), "BA": bytearray(b"z")},
     {"Ké": "vé", "N": "5", "T": "x", "BA": "bytearray(b'z')"}),
    ([("", "x"), ("only",), ("a", "b", "c"), 5, "ab"], {"a": "b"}),
    (ItemsFail(), {}),
    (CaseInsensitiveDict([("X-A", "1"), ("b", None), ("x-a", "3")]), {"x-a": "3", "b": ""}),
    (SubclassedHeaders([("X-A", "1")]), {"X-A": "overridden"}),
    ("not headers", {}),
])
def test_header_maps(headers, expected):
    got = _to_str_dict(headers)
    assert got == expected and list(got) == list(expected)


@pytest.mark.parametrize("entries", [
    [("X-A", "1"), ("b", "2"), ("x-a", "3")],
    [("X-A", "1"), ("b", None), ("C", b"v\xe9")],
    [("X-A", "1"), ("S", "\ud800"), ("D", "é")],
    [],
])
def test_recorded_headers_of_a_requests_map_read_as_the_helper_reads_them(recorder, db_path, entries):
    # A map of plain texts is read straight from its store; any other entry makes the whole
    # map take the general reading: either way the row holds what _to_str_dict gives.
    headers = CaseInsensitiveDict(entries)
    r = recorder()
    sid = r.start()
    r._record(fake_response(headers=headers, resp_headers=headers), actor=None)
    r.close()
    expected = json.dumps(_to_str_dict(headers), ensure_ascii=False) if _to_str_dict(headers) else None
    with sqlite3.connect(db_path) as conn:
        row = conn.execute("SELECT request_headers, response_headers FROM api_calls WHERE session_id = ?",
                           (sid,)).fetchone()
    assert row == (expected, expected)


def test_request_body_text():
    for raw in [b"\xff\xfeok\xe4\xb8", b"plain", "\u4e2d".encode()]:
        assert _coerce_request_body_text(raw) == raw.decode("utf-8", errors="replace")
        assert _coerce_request_body_text(bytearray(raw)) == raw.decode("utf-8", errors="replace")
    text = "already text"
    assert _coerce_request_body_text(text) is text
    assert _coerce_request_body_text(None) is None
    assert _coerce_request_body_text(iter([b"chunk"])) is None


class Untouchable:
    @property
    def text(self):
        raise AssertionError("the body was read")


@pytest.mark.parametrize("ct", ["application/octet-stream", "image/png", "text/event-stream", "TEXT/EVENT-STREAM"])
def test_binary_bodies_are_not_read(ct):
    assert _safe_response_text(Untouchable(), ct) is None


@pytest.mark.parametrize("ct", [None, "", "application/problem+json; charset=utf-8", "text/plain", "image/svg+xml",
                                "APPLICATION/XHTML+XML", "Text/CSV"])
def test_textual_bodies_are_read(ct):
    assert _safe_response_text(types.SimpleNamespace(text="body"), ct) == "body"
    assert _safe_response_text(types.SimpleNamespace(text=b"bytes"), ct) is None
    assert _safe_response_text(Untouchable(), "text/plain") is None


# ---- threads -------------------------------------------------------------------------


def test_many_threads_lose_no_row(server, recorder, db_path):
    r = recorder(commit_interval=7)
    sid = r.start()
    per_thread, threads = 40, 8
    errors = []
    stop_reading = threading.Event()

    def send(role):
        s = requests.Session()
        r.attach(s, role=role)
        for i in range(per_thread):
            s.get(server.url(f"/api/users?i={i}"))
            if i % 10 == 0:
                r.record_test_outcome(test_id=f"t::{role}", outcome="passed", when_phase="call", duration_ms=i)

    def read():
        while not stop_reading.is_set():
            try:
                read_calls(db_path, sid)
            except Exception as exc:  # noqa: BLE001 - any failure of the second connection is the finding
                errors.append(exc)

    reader = threading.Thread(target=read)
    reader.start()
    workers = [threading.Thread(target=send, args=(f"role{n}",)) for n in range(threads)]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    stop_reading.set()
    reader.join()
    r.close()
    calls = read_calls(db_path, sid)
    assert not errors and r.failure_count == 0
    assert sorted(c["seq"] for c in calls) == list(range(1, per_thread * threads + 1))
    assert {c["actor"] for c in calls} == {f"role{n}" for n in range(threads)}
    with db.get_connection(db_path) as conn:
        assert len(db.get_test_outcomes(conn, sid)) == threads * 4


def test_close_waits_for_recordings_in_progress(recorder, db_path):
    for _ in range(5):
        r = recorder(commit_interval=3)
        sid = r.start()
        go = threading.Event()

        def send():
            go.wait()
            for i in range(300):
                r._record(fake_response(url=f"http://h/x{i}"), actor=None)

        workers = [threading.Thread(target=send) for _ in range(4)]
        for t in workers:
            t.start()
        go.set()
        time.sleep(0.002)
        r.close()
        for t in workers:
            t.join()
        assert r.failure_count == 0
        stored = read_calls(db_path, sid)
        assert [c["seq"] for c in stored] == list(range(1, len(stored) + 1))


@pytest.mark.parametrize("interval", [20, 400])
def test_a_burst_past_the_queue_keeps_every_row_once_in_order(recorder, db_path, interval):
    # Calls faster than the thread's look fill a round (which wakes it) and may fill the whole
    # queue (past which a call writes its row itself): each row is still stored once, in order.
    r = recorder(commit_interval=interval)
    sid = r.start()
    total = 2600
    for i in range(1, total + 1):
        r._record(fake_response(url=f"http://h/b/{i}"), actor=None)
        if i % 5 == 0:
            r.record_test_outcome(test_id=f"t::{i}", outcome="passed", when_phase="call", duration_ms=i)
    r.close()
    assert r.failure_count == 0
    assert [c["path"] for c in read_calls(db_path, sid)] == [f"/b/{i}" for i in range(1, total + 1)]
    with db.get_connection(db_path) as conn:
        assert [o["duration_ms"] for o in db.get_test_outcomes(conn, sid)] == list(range(5, total + 1, 5))


@pytest.mark.parametrize("interval", [1, 4, 20])
def test_threads_hooks_and_outcomes_together_keep_every_row_once_in_order(recorder, db_path, interval):
    r = recorder(commit_interval=interval)
    sid = r.start()
    threads, per_thread = 6, 150
    go, done = threading.Event(), threading.Event()
    outcomes = []

    def send(t):
        s = types.SimpleNamespace(hooks={})
        r.attach(s, role=f"r{t}")
        hook = s.hooks["response"][0]
        go.wait()
        for i in range(per_thread):
            # Now and then a host not seen before, which is written in its own call.
            host = f"new{t}-{i}" if i % 37 == 0 else "h"
            hook(fake_response(url=f"http://{host}/t{t}/{i}"))

    def report():
        go.wait()
        while not done.is_set():
            n = len(outcomes)
            r.record_test_outcome(test_id=f"t::{n}", outcome="passed", when_phase="call", duration_ms=n)
            outcomes.append(n)

    workers = [threading.Thread(target=send, args=(t,)) for t in range(threads)]
    reporter = threading.Thread(target=report)
    for t in [*workers, reporter]:
        t.start()
    go.set()
    for t in workers:
        t.join()
    done.set()
    reporter.join()
    total = threads * per_thread
    assert r._seq == total and len(r._recorded_calls) == total
    r.close()
    assert r.failure_count == 0
    calls = read_calls(db_path, sid)
    assert [c["seq"] for c in calls] == list(range(1, total + 1))
    for t in range(threads):
        mine = [c for c in calls if c["actor"] == f"r{t}"]
        # One thread's calls are numbered in the order it made them.
        assert [c["path"] for c in mine] == [f"/t{t}/{i}" for i in range(per_thread)]
    with db.get_connection(db_path) as conn:
        assert [o["test_id"] for o in db.get_test_outcomes(conn, sid)] == [f"t::{n}" for n in outcomes]



def test_close_releases_the_exit_handler_of_start(tmp_path):
    path = str(tmp_path / "r.db")
    restarted = WemblerRecorder(path, "run-again")
    released = []
    for i in range(100):
        for r in (WemblerRecorder(path, f"run-{i}"), restarted):
            r.start()
            handler = r._exit_handler
            assert handler is not None and sys.getrefcount(handler) > 3  # the recorder's and atexit's
            r.close()
            assert r._exit_handler is None
            released.append(handler)
    del handler
    # Held by the list and the loop's name alone (and getrefcount's argument): atexit let go of every one.
    assert {sys.getrefcount(h) for h in released} == {3}
    # start() twice registers once; a recorder never closed keeps its handler (its rows are flushed at exit).
    open_one = WemblerRecorder(path, "run-open")
    open_one.start()
    first = open_one._exit_handler
    open_one.start()
    assert open_one._exit_handler is first
    open_one.close()
