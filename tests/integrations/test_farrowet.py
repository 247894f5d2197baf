"""The Vantrel push against a real HTTP server on loopback: what the server receives and what the push prints."""

from __future__ import annotations

import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
from pathlib import Path

import pytest
import yaml

from helpers.loopback import LoopbackServer, Reply
from zorvat.integrations import farrowet

ID1, ID2 = "TC-USERS-USER_CREATE-001", "TC-USERS-USER_CREATE-002"


def write(path: Path, text: str) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")
    return path


def catalog(project: Path, module: str, suite: str, cases) -> Path:
    return write(project / module / "testdata" / f"{suite}.yaml", yaml.safe_dump(cases, allow_unicode=True))


@pytest.fixture(autouse=True)
def no_proxy(monkeypatch):
    """Requests go straight to the loopback server, whatever proxy the environment names."""
    for name in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
        monkeypatch.delenv(name, raising=False)


@pytest.fixture(scope="module")
def shared_server():
    with LoopbackServer() as s:
        yield s


def emptied(s):
    with s._lock:
        s.routes.clear()
        s.requests.clear()
    return s


@pytest.fixture
def server(shared_server):
    """One server for the module (stopping one takes half a second); routes and requests start empty."""
    return emptied(shared_server)


@pytest.fixture(scope="module")
def shared_other():
    with LoopbackServer() as s:
        yield s


@pytest.fixture
def other(shared_other):
    """A second origin, for redirects."""
    return emptied(shared_other)


@pytest.fixture
def project(tmp_path):
    root = tmp_path / "api_tests"
    catalog(root, "users", "user_create", [
        {"desc": "创建用户", "test_type": "positive", "expected": {"status_code": 200}},
        {"desc": "a&b #c/d", "requires_auth": False},
    ])
    return root


def configure(project: Path, **api) -> None:
    write(project.parent / "zorvat.yaml", yaml.safe_dump({"vantrel": {"api": api}}, allow_unicode=True, sort_keys=False))


def bodies(server, method=None):
    return [json.loads(r.body) for r in server.requests if method in (None, r.method)]


def run_push(*argv, cwd, timeout=None):
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    return subprocess.run([sys.executable, "-m", "zorvat", "push", *argv], capture_output=True, text=True,
                          encoding="utf-8", cwd=cwd, env=env, timeout=timeout)


# ---- dry run and configuration --------------------------------------------------------------


def test_dry_run_prints_every_request_and_opens_no_connection(project, server, capsys):
    configure(project, base_url=server.base_url + "/", case_search_path="/cases/search?page=1",
              case_create_path="/cases", case_create_method="post", field_map={"caseNo": "number", "stage": 2},
              headers={"Cookie": "sessionid=secret", "Authorization": "abc", "X-Api-Secret-Key": "k-12345",
                       "X-Trace": "trace-1", "Token": "", "Skip": None})
    assert farrowet.push(project) == 0
    out = capsys.readouterr().out.split("\n")
    base = server.base_url
    assert out[:4] == [f"[dry-run] base_url: {base}/", "[dry-run] external_id_key: number",
                       "[dry-run] total rows: 2", "Pass --apply to actually send requests."]
    assert out[4:7] == [
        f"[dry-run] GET {base}/cases/search?page=1&number={ID1}",
        f"[dry-run] POST {base}/cases",
        "[dry-run] headers: {'Content-Type': 'application/json', 'Cookie': '***cret', 'Authorization': '***', "
        "'X-Api-Secret-Key': '***', 'X-Trace': 'trace-1', 'Token': ''}",
    ]
    assert out[7:12] == ["[dry-run] body: {", f'  "caseNo": "{ID1}",', '  "stage": 2', "}", "dry-run"]
    assert out[12] == f"[dry-run] GET {base}/cases/search?page=1&number={ID2}"
    assert server.requests == []


@pytest.mark.parametrize("config, status, message", [
    (None, 2, "zorvat.yaml::vantrel.api not configured; aborting."),
    ({"vantrel": {"api": []}}, 2, "zorvat.yaml::vantrel.api not configured; aborting."),
    ({"vantrel": {"api": {"base_url": "  "}}}, 2, "zorvat.yaml::vantrel.api.base_url is required."),
])
def test_missing_configuration(tmp_path, capsys, config, status, message):
    root = tmp_path / "api_tests"
    write(root / "m" / "testdata" / "broken.yaml", "{not a list}\n")  # never read
    if config is not None:
        write(tmp_path / "zorvat.yaml", yaml.safe_dump(config))
    assert farrowet.push(root, True) == status
    assert capsys.readouterr().err == message + "\n"


def test_project_without_cases(tmp_path, server, capsys):
    configure(tmp_path / "api_tests", base_url=server.base_url)
    assert farrowet.push(tmp_path / "api_tests", True) == 0
    assert capsys.readouterr().err == "No Vantrel rows to push (project has no cases).\n"


def test_rows_sharing_an_external_id_send_nothing(tmp_path, server, capsys):
    root = tmp_path / "api_tests"
    catalog(root / "a", "users", "login", [{"desc": "one"}])
    catalog(root / "b", "users", "login", [{"desc": "two"}, {"desc": "three"}])
    configure(root, base_url=server.base_url, case_create_path="/cases")
    assert farrowet.push(root, True) == 1
    assert "TC-USERS-LOGIN-001" in capsys.readouterr().err
    assert server.requests == []


def test_rows_without_the_external_id_column_are_skipped(project, server, capsys):
    configure(project, base_url=server.base_url, external_id_column="caseKey", case_create_path="/cases")
    assert farrowet.push(project, True) == 0
    assert capsys.readouterr().out == "skip: row missing caseKey\n" * 2
    assert server.requests == []


# ---- sending ------------------------------------------------------------------------------------


def test_apply_without_search_creates_every_row_each_time(project, server, capsys):
    server.route("POST", "/api/cases", lambda req: Reply(201))
    configure(project, base_url=server.base_url, case_create_path="/api/cases",
              headers={"Cookie": "sid=1", "Content-Type": "application/json; charset=utf-8"},
              field_map={"caseNo": "number", "title": "name", "stage": 2, "nope": "missing-column"})
    for _ in range(2):
        assert farrowet.push(project, True) == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines == [f"ok: POST {server.base_url}/api/cases → HTTP 201"] * 4
    assert bodies(server)[:2] == [{"caseNo": ID1, "title": "创建用户", "stage": 2, "nope": "missing-column"},
                                  {"caseNo": ID2, "title": "a&b #c/d", "stage": 2, "nope": "missing-column"}]
    first = server.requests[0]
    assert first.headers["Cookie"] == "sid=1"
    assert first.headers["Content-Type"] == "application/json; charset=utf-8"
    assert first.body.decode("utf-8") == json.dumps(bodies(server)[0], ensure_ascii=False)


SEARCH_REPLIES = {
    "hit": (Reply.json({"data": [{"id": 42, "number": ID1}]}), ["GET", "PUT /cases/42"]),
    "hit of another case": (Reply.json({"data": [{"id": 7, "number": "TC-OTHER-001"}]}), ["GET", "POST /cases"]),
    "hit without the id field": (Reply.json({"list": [{"id": 7}]}), ["GET", "POST /cases"]),
    "miss": (Reply.json({"data": []}), ["GET", "POST /cases"]),
    "not found": (Reply.text("no", status=404), ["GET", "POST /cases"]),
    "page object": (Reply.json({"data": {"records": [{"id": 42, "number": ID1}]}}), ["GET", "POST /cases"]),
    "items after an empty data": (Reply.json({"data": [], "items": [{"id": 5, "number": ID1}]}), ["GET", "PUT /cases/5"]),
    # the first result that carries the id is the found case, wherever it stands
    "first item not a map": (Reply.json({"data": [1, {"id": 42, "number": ID1}]}), ["GET", "PUT /cases/42"]),
    "hit second": (Reply.json({"data": [{"id": 7, "number": "TC-OTHER-001"}, {"id": 42, "number": ID1}]}),
                   ["GET", "PUT /cases/42"]),
    "not json": (Reply.text("<html>"), ["GET", "POST /cases"]),
}


@pytest.mark.parametrize("name", SEARCH_REPLIES)
def test_search_then_update_or_create(tmp_path, server, capsys, name):
    reply, expected = SEARCH_REPLIES[name]
    root = tmp_path / "api_tests"
    catalog(root, "users", "user_create", [{"desc": "one"}])
    server.route("GET", "/cases/search", lambda req: reply)
    server.route("PUT", "/cases/42", lambda req: Reply(200))
    server.route("PUT", "/cases/5", lambda req: Reply(200))
    server.route("POST", "/cases", lambda req: Reply(201))
    configure(root, base_url=server.base_url + "//", case_search_path="/cases/search", case_create_path="/cases",
              case_update_path="/cases/{id}")
    assert farrowet.push(root, True) == 0
    got = [r.method if r.method == "GET" else f"{r.method} {r.path}" for r in server.requests]
    assert got == expected
    assert server.requests[0].query == {"number": [ID1]}
    verb = expected[1].split()
    lines = capsys.readouterr().out.splitlines()
    assert lines[-1] == f"ok: {verb[0]} {server.base_url}{verb[1]} → HTTP {200 if verb[0] == 'PUT' else 201}"
    # a found case that does not carry the id is set aside out loud
    set_aside = {"hit of another case": "found case 7", "hit without the id field": "found case 7"}.get(name)
    assert lines[:-1] == ([f"note: {set_aside} set aside: none of number holds {ID1}; creating a new case"]
                          if set_aside else [])


class CaseStore:
    """A Vantrel-like server: creates keep the body as the case, the search finds cases by one field."""

    def __init__(self, server, search_field, case_field):
        self.cases = []
        server.route("GET", "/cases/search", self.search)
        server.route("POST", "/cases", self.create)
        server.route("PUT", "/cases/1", self.update)
        server.route("PUT", "/cases/2", self.update)
        self.search_field, self.case_field = search_field, case_field

    def search(self, req):
        wanted = req.query.get(self.search_field, [None])[0]
        return Reply.json({"data": [c for c in self.cases if c.get(self.case_field) == wanted]})

    def create(self, req):
        self.cases.append({"id": len(self.cases) + 1, **json.loads(req.body)})
        return Reply(201)

    def update(self, req):
        return Reply(200)


@pytest.mark.parametrize("field_map, case_field", [
    (None, "number"),                      # the body is the whole row: the id stays under its column
    ({"caseNo": "number", "title": "name"}, "caseNo"),   # the id under the field_map target of its column
    ({"externalId": "number"}, "externalId"),            # the id under the query field itself
])
def test_a_second_apply_updates_the_cases_the_first_created(project, server, capsys, field_map, case_field):
    store = CaseStore(server, "externalId", case_field)
    api = dict(base_url=server.base_url, case_search_path="/cases/search", search_query_field="externalId",
               case_create_path="/cases", case_update_path="/cases/{id}")
    if field_map:
        api["field_map"] = field_map
    configure(project, **api)
    assert farrowet.push(project, True) == 0
    assert farrowet.push(project, True) == 0
    assert [f"{r.method} {r.path}" for r in server.requests if r.method != "GET"] == [
        "POST /cases", "POST /cases", "PUT /cases/1", "PUT /cases/2"]
    assert len(store.cases) == 2
    assert "note:" not in capsys.readouterr().out


def test_the_case_carrying_the_id_is_found_wherever_the_search_lists_it(project, server, capsys):
    # A loose search answers every case, newest first: the case of the second
    # row is never the first result, and taking the first made a duplicate per run.
    store = CaseStore(server, "externalId", "number")
    store.search = lambda req: Reply.json({"data": [{"note": "no id"}, *reversed(store.cases)]})
    server.route("GET", "/cases/search", lambda req: store.search(req))
    configure(project, base_url=server.base_url, case_search_path="/cases/search", search_query_field="externalId",
              case_create_path="/cases", case_update_path="/cases/{id}")
    assert farrowet.push(project, True) == 0
    capsys.readouterr()
    assert farrowet.push(project, True) == 0
    assert [f"{r.method} {r.path}" for r in server.requests if r.method != "GET"] == [
        "POST /cases", "POST /cases", "PUT /cases/1", "PUT /cases/2"]
    assert len(store.cases) == 2 and "note:" not in capsys.readouterr().out
    # Through the search itself: the carrying case, else the first result as before.
    search = dict(base_url=server.base_url, contract={"case_search_path": "/cases/search",
                                                      "search_query_field": "externalId"},
                  headers={}, external_id_key="number", timeout=5, dry_run=False)
    assert farrowet._search_existing(external_id_value=ID1, **search)["number"] == ID1
    assert farrowet._search_existing(external_id_value="nobody", **search) == {"note": "no id"}


@pytest.mark.parametrize("reply, tail", [
    (Reply.text("boom", status=500), "500 boom"),
    (Reply.json({"msg": "bad"}, status=400), "400 {'msg': 'bad'}"),
    (Reply(404), "404 "),
])
def test_failed_request_gives_an_error_line_and_the_run_goes_on(project, server, capsys, reply, tail):
    server.route("POST", "/cases", lambda req: reply)
    configure(project, base_url=server.base_url, case_create_path="/cases")
    assert farrowet.push(project, True) == 0
    assert capsys.readouterr().out == f"error: POST {server.base_url}/cases → HTTP {tail}\n" * 2


def test_ids_in_urls_are_encoded_and_must_match_the_found_case(project, server, capsys):
    found = {"id": "x/y ?", "title": "a&b #c/d", "seq": 3}
    server.route("GET", "/search", lambda req: Reply.json({"data": [found]}))
    server.route("PUT", "/cases/x%2Fy%20%3F/0003", lambda req: Reply(204))
    server.route("POST", "/cases", lambda req: Reply(201))
    configure(project, base_url=server.base_url, external_id_column="name", search_query_field="q",
              case_search_path="/search", case_create_path="/cases", case_update_path="/cases/{id}/{seq:04d}",
              field_map={"title": "name"})
    assert farrowet.push(project, True) == 0
    assert [r.query for r in server.requests if r.method == "GET"] == [{"q": ["创建用户"]}, {"q": ["a&b #c/d"]}]
    # the first row's search hit carries another title: it is created, not written over
    assert [f"{r.method} {r.path}" for r in server.requests if r.method != "GET"] == [
        "POST /cases", "PUT /cases/x%2Fy%20%3F/0003"]
    assert capsys.readouterr().out.splitlines() == [
        "note: found case x/y ? set aside: none of q, name, title holds 创建用户; creating a new case",
        f"ok: POST {server.base_url}/cases → HTTP 201",
        f"ok: PUT {server.base_url}/cases/x%2Fy%20%3F/0003 → HTTP 204"]


def test_update_template_errors_end_the_run(project, server):
    server.route("GET", "/search", lambda req: Reply.json({"data": [{"number": ID1}]}))
    configure(project, base_url=server.base_url, case_search_path="/search", case_update_path="/cases/{caseId}")
    with pytest.raises(KeyError, match="caseId"):
        farrowet.push(project, True)
    configure(project, base_url=server.base_url, case_search_path="/search", case_update_path="/cases/{")
    with pytest.raises(ValueError):
        farrowet.push(project, True)


def test_redirects(project, tmp_path, server, capsys):
    with LoopbackServer() as other:
        other.route("GET", "/found", lambda req: Reply.json({"data": [{"id": 1, "number": ID1}]}))
        server.route("GET", "/search", lambda req: Reply(302, [("Location", "/moved?" + urllib.parse.urlencode(
            req.query, doseq=True))]))
        server.route("GET", "/moved", lambda req: Reply(301, [("Location", other.url("/found?number=" + ID1))]))
        server.route("PUT", "/cases/1", lambda req: Reply(200))
        server.route("POST", "/cases", lambda req: Reply(303, [("Location", "/created")]))
        server.route("GET", "/created", lambda req: Reply.json({"ok": True}))
        configure(project, base_url=server.base_url, case_search_path="/search", case_create_path="/cases",
                  case_update_path="/cases/{id}", headers={"Cookie": "sid=1", "X-Auth-Token": "t", "X-Trace": "x"})
        farrowet.push(project, True)
    seen = [(r.method, r.path) for r in server.requests]
    assert seen[:3] == [("GET", "/search"), ("GET", "/moved"), ("PUT", "/cases/1")]
    # the second row's create was redirected (303): not fetched as a GET, and not reported as a success
    assert seen[-1] == ("POST", "/cases")
    assert capsys.readouterr().out.splitlines()[-1] == f"error: POST {server.base_url}/cases → HTTP 303 "
    # credentials stay with their origin; the rest of the request follows the redirect
    hop = other.requests[0]
    assert "Cookie" not in hop.headers and "X-Auth-Token" not in hop.headers
    assert hop.headers["X-Trace"] == "x" and hop.query == {"number": [ID1]}
    assert server.requests[1].headers["Cookie"] == "sid=1"


@pytest.mark.parametrize("method, status", [("POST", 302), ("POST", 301), ("POST", 307), ("PUT", 308), ("PUT", 302)])
def test_a_write_answered_by_a_redirect_is_an_error(tmp_path, server, other, capsys, method, status):
    root = tmp_path / "api_tests"
    catalog(root, "users", "user_create", [{"desc": "one"}])
    other.route("GET", "/elsewhere", lambda req: Reply.json({"ok": True}))
    other.route(method, "/elsewhere", lambda req: Reply(201))
    server.route(method, "/cases", lambda req: Reply(status, [("Location", other.url("/elsewhere"))], b"moved"))
    configure(root, base_url=server.base_url, case_create_path="/cases", case_create_method=method,
              headers={"Cookie": "sid=1"})
    assert farrowet.push(root, True) == 0
    assert other.requests == []
    assert capsys.readouterr().out == f"error: {method} {server.base_url}/cases → HTTP {status} moved\n"


class RawPeer:
    """A TCP peer that reads the request, then answers with ``behave(conn)``: replies no HTTP server would send."""

    def __init__(self, behave):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.behave = behave
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            try:
                conn.recv(65536)
                self.behave(conn)
            except OSError:  # the client gave up
                pass

    @property
    def url(self):
        return f"http://127.0.0.1:{self.sock.getsockname()[1]}"

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.sock.close()


def drip_body(conn):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n")
    while True:
        conn.sendall(b"x")
        time.sleep(0.05)


def drip_headers(conn):
    conn.sendall(b"HTTP/1.1 200 OK\r\n")
    while True:
        conn.sendall(b"X-More: yes\r\n")
        time.sleep(0.05)


def flood_headers(conn):
    conn.sendall(b"HTTP/1.1 200 OK\r\n")
    line = b"X-More: " + b"y" * 1000 + b"\r\n"
    while True:
        conn.sendall(line * 64)


def flood_body(conn):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 10000000000\r\n\r\n")
    block = b"z" * (1 << 20)
    while True:
        conn.sendall(block)


def not_http(conn):
    conn.sendall(b"SSH-2.0-OpenSSH_9.2\r\n")


@pytest.mark.parametrize("behave, error, message", [
    (drip_body, TimeoutError, "timed out"),
    (drip_headers, TimeoutError, "timed out"),
    (flood_headers, OSError, "response headers larger than"),
    (flood_body, OSError, "response body larger than"),
    (not_http, OSError, "reply is not HTTP"),
])
def test_a_request_always_ends(behave, error, message):
    with RawPeer(behave) as peer:
        with pytest.raises(error, match=message):
            farrowet._send("POST", peer.url + "/cases", {}, {"a": 1}, 0.25)


def test_a_dripping_server_cannot_keep_the_push_running(project, tmp_path):
    with RawPeer(drip_body) as peer:
        configure(project, base_url=peer.url, case_create_path="/cases")
        result = run_push("--apply", "--timeout", "0.25", cwd=tmp_path, timeout=60)
    assert result.returncode == 1 and result.stdout == ""
    assert result.stderr.splitlines() == ["zorvat push: error: [Errno 110] timed out"]


def test_a_reply_slower_than_the_timeout_ends_the_run(project, server, tmp_path):
    def slow(req):
        time.sleep(2)
        return Reply(201)

    server.route("POST", "/cases", slow)
    configure(project, base_url=server.base_url, case_create_path="/cases")
    with pytest.raises(TimeoutError):
        farrowet.push(project, True, "number", 0.3)
    result = run_push("--apply", "--timeout", "0.3", cwd=tmp_path)
    assert result.returncode == 1 and result.stdout == ""
    assert result.stderr.splitlines() == ["zorvat push: error: [Errno 110] timed out"]


def test_refused_connection_and_bad_scheme(project):
    configure(project, base_url="http://127.0.0.1:9", case_create_path="/cases")
    with pytest.raises(ConnectionRefusedError):
        farrowet.push(project, True)
    for base_url in ["ftp://127.0.0.1", "127.0.0.1:9"]:  # no guessing of a scheme
        configure(project, base_url=base_url, case_create_path="/cases")
        with pytest.raises(ValueError, match="unknown url type"):
            farrowet.push(project, True)


def test_send_reads_json_text_and_empty_bodies(server):
    server.route("POST", "/j", lambda req: Reply.json({"echo": json.loads(req.body)}, status=201))
    server.route("GET", "/t", lambda req: Reply(200, body=b"caf\xe9 \xff ok"))
    server.route("GET", "/e", lambda req: Reply(500))
    headers = {"Content-Type": "application/json"}
    assert farrowet._send("post", server.url("/j"), headers, {"名": 1}, 5) == (201, {"echo": {"名": 1}})
    assert farrowet._send("GET", server.url("/t"), headers, None, 5) == (200, "caf\ufffd \ufffd ok")
    assert farrowet._send("GET", server.url("/e"), headers, None, 5) == (500, "")
    with pytest.raises(ValueError):
        farrowet._send("GET", server.url("/t"), {"X": "a\r\nInjected: 1"}, None, 5)


# ---- helpers of the push ------------------------------------------------------------------------


# A secret shows at most its last 4 characters, and only from 16 characters on.
@pytest.mark.parametrize("name, value, shown", [
    ("Cookie", "abcd", "***"),
    ("AUTHORIZATION", "Bearer xyz", "Bearer ***"),
    ("AUTHORIZATION", "Bearer 3f6c9d1e0a7b4e5f", "Bearer ***4e5f"),
    ("x-csrf-token", "", ""),
    ("X-Session-Id", "s-123456", "***"),
    ("X-Client-Secret", "topsecret", "***"),
    ("X-Api-Key", "zk-abcdefgh-12345", "***2345"),
    ("X-Admin-Key", "zk-abcdefg-1234", "***"),
    ("Ocp-Apim-Subscription-Key", "0123456789abcdef", "***cdef"),
    ("X-Request-Id", "r-123456", "r-123456"),
    ("X-Author", "me", "me"),
    ("Content-Type", "application/json", "application/json"),
])
def test_mask_headers(name, value, shown):
    headers = {"A": "1", name: value}
    masked = farrowet._mask_headers(headers)
    assert masked == {"A": "1", name: shown} and headers[name] == value


def test_headers_and_payload():
    contract = {"headers": {"content-type": "x", "Content-Type": "text/plain", "N": None, 5: 6}}
    assert farrowet._resolve_headers(contract) == {"Content-Type": "text/plain", "content-type": "x", "5": "6"}
    assert farrowet._resolve_headers({"headers": ["Cookie"]}) == {"Content-Type": "application/json"}
    row = {"number": "TC-1", "name": "n", "testStep": "s"}
    assert farrowet._map_row_to_payload(row, {}) == row
    assert farrowet._map_row_to_payload(row, {"field_map": {}}) == row
    assert farrowet._map_row_to_payload(row, {"field_map": {"caseNo": "number", 1: [2], "t": "name"}}) == {
        "caseNo": "TC-1", "1": [2], "t": "n"}
    assert farrowet._SENSITIVE_HEADER_KEYS == {"authorization", "cookie", "csrftoken", "x-csrf-token", "x-api-key",
                                               "x-auth-token", "token"}
    with pytest.raises(TypeError, match="contract"):
        farrowet._resolve_headers(None)


@pytest.mark.parametrize("call, argument", [
    (lambda: farrowet._mask_headers(None), "headers"),
    (lambda: farrowet._map_row_to_payload({}, None), "contract"),
    (lambda: farrowet._push_one({}, {}, None, {}, "number", 1, False), "base_url"),
    (lambda: farrowet._search_existing("http://x", {}, {}, "number", None, 1, True), "external_id_value"),
    (lambda: farrowet.push(None, False, "number", 1), "project_dir"),
    (lambda: farrowet.push(".", False, None, 1), "external_id_key"),
])
def test_none_for_a_map_or_text_argument_is_refused_by_name(call, argument):
    with pytest.raises(TypeError, match=f"Argument '{argument}' has incorrect type"):
        call()


def test_apply_and_dry_run_take_any_truth_value(project, server, capsys):
    server.route("POST", "/cases", lambda req: Reply(201))
    contract = {"case_create_path": "/cases"}
    row = {"number": "TC-1"}
    sent = f"ok: POST {server.base_url}/cases → HTTP 201"
    assert farrowet._push_one(row, contract, server.base_url, {}, "number", 1, None) == sent
    assert farrowet._push_one(row, contract, server.base_url, {}, "number", 1, "yes") == "dry-run"
    configure(project, base_url=server.base_url, case_create_path="/cases")
    assert farrowet.push(project, None, "number", 1) == 0
    assert "[dry-run] total rows: 2\n" in capsys.readouterr().out
    assert len(server.requests) == 1


def test_push_command(project, server, tmp_path):
    server.route("POST", "/cases", lambda req: Reply(201))
    configure(project, base_url=server.base_url, case_create_path="/cases")
    result = run_push("--apply", "--timeout", "2.5", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"ok: POST {server.base_url}/cases → HTTP 201\n" * 2
    dry = run_push("--project-dir", str(project), "--external-id-key", "caseNo", cwd=tmp_path / "api_tests")
    assert dry.returncode == 0 and "[dry-run] external_id_key: caseNo\n" in dry.stdout
    assert run_push("--timeout", "soon", cwd=tmp_path).returncode == 2


@pytest.mark.skipif(shutil.which("openssl") is None, reason="needs the openssl tool for a test certificate")
def test_tls_certificates_are_always_verified(project, tmp_path):
    key, cert = tmp_path / "key.pem", tmp_path / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out",
                    str(cert), "-days", "1", "-subj", "/CN=127.0.0.1"], check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = LoopbackServer()
    server._server.socket = context.wrap_socket(server._server.socket, server_side=True)
    server.route("POST", "/cases", lambda req: Reply(201))
    with server:
        configure(project, base_url=f"https://127.0.0.1:{server.port}", case_create_path="/cases")
        with pytest.raises(OSError, match="certificate"):
            farrowet.push(project, True)
    assert server.requests == []


def test_no_recorded_secret_reaches_the_dry_run_or_the_server(tmp_path, server, capsys):
    from helpers.login_catalog import leaked, write_login_project

    root = write_login_project(tmp_path)
    server.route("GET", "/cases/search", lambda req: Reply.json({"data": []}))
    server.route("POST", "/cases", lambda req: Reply(201))
    configure(root, base_url=server.base_url, case_search_path="/cases/search", case_create_path="/cases",
              field_map={"title": "name", "steps": "testStep", "expect": "expectOutput", "pre": "preparation",
                         "number": "number"})
    dry = run_push("--project-dir", str(root), cwd=tmp_path)
    assert dry.returncode == 0, dry.stderr
    assert leaked(dry.stdout + dry.stderr) == []
    assert '"password\\": \\"***\\"' in dry.stdout  # the step still shows which field was sent
    assert server.requests == []

    assert farrowet.push(root, True) == 0
    assert leaked(capsys.readouterr().out) == []
    sent = [(r.path, json.dumps(r.query), json.dumps(r.headers), r.body.decode("utf-8")) for r in server.requests]
    assert [r.method for r in server.requests] == ["GET", "POST", "GET", "POST"]
    assert leaked(json.dumps(sent, ensure_ascii=False)) == []
    assert [json.loads(r.body)["title"] for r in server.requests if r.method == "POST"] == [
        "登录成功", "刷新令牌 refreshToken=***"]
