"""One odd row (written by another tool) never breaks reads of its session."""

import json
import sqlite3
import subprocess
import sys

import pytest
from helpers import recordings

from zorvat.recorder import db as store

ODD = {
    "invalid UTF-8": ("UPDATE api_calls SET response_body_text = CAST(x'7b22a0ff22' AS TEXT), "
                      "request_headers = CAST(x'7b2261223a2022ff227d' AS TEXT), path = CAST(x'2f62ff' AS TEXT) "
                      "WHERE seq = 2", ()),
    "deep nesting": ("UPDATE api_calls SET response_body = ?, response_body_text = ? WHERE seq = 2",
                     ("[" * 5000 + "]" * 5000,) * 2),
    "no path": ("UPDATE api_calls SET path = NULL WHERE seq = 2", ()),
    "status not a number": ("UPDATE api_calls SET status_code = 'abc' WHERE seq = 2", ()),
    "status of another kind": ("UPDATE api_calls SET status_code = x'c8' WHERE seq = 2", ()),
    "infinite status": ("UPDATE api_calls SET status_code = 9e999 WHERE seq = 2", ()),
}


@pytest.fixture(params=sorted(ODD))
def odd_session(request, recordings_db):
    with store.get_connection(recordings_db) as conn:
        sid = store.create_session(conn, "s")
        store.insert_api_call(conn, sid, 1, **recordings.call(
            "POST", "/admin-api/system/auth/login", request_body={"username": "a", "password": "b"},
            response_body={"code": 0, "data": {"accessToken": "x" * 20}}))
        store.insert_api_call(conn, sid, 2, **recordings.call("GET", "/admin-api/system/b/page",
                                                              response_body={"code": 0}))
        conn.commit()
    raw = sqlite3.connect(recordings_db)
    raw.execute(*ODD[request.param])
    raw.commit()
    raw.close()
    return recordings_db, sid, request.param


# What the odd row reads as: (path, status_code) or the columns checked otherwise.
READ_AS = {"no path": ("/", 200), "status not a number": ("/admin-api/system/b/page", None),
           "status of another kind": ("/admin-api/system/b/page", None),
           "infinite status": ("/admin-api/system/b/page", None)}


def test_the_store_reads_the_odd_row(odd_session):
    db, sid, kind = odd_session
    with store.get_connection(db) as conn:
        login, odd = store.get_api_calls(conn, sid)
        single = store.get_api_call(conn, odd["id"])
    assert single == odd and login["path"] == "/admin-api/system/auth/login" and login["status_code"] == 200
    if kind == "invalid UTF-8":
        assert (odd["path"], odd["response_body_text"], odd["request_headers"]) == (
            b"/b\xff".decode(errors="replace"), b'{"\xa0\xff"'.decode(errors="replace"), {"a": "\ufffd"})
    elif kind == "deep nesting":
        assert odd["response_body"] == odd["response_body_text"] == "[" * 5000 + "]" * 5000
    else:
        assert (odd["path"], odd["status_code"]) == READ_AS[kind]


def _manifest(db, sid, tmp):
    path = tmp / "manifest.json"
    path.write_text(json.dumps({"samples": [{"name": "odd", "db_path": db, "session_id": sid,
                                             "expected": {"call_count": 2}}]}), encoding="utf-8")
    return ["baseline-check", "--manifest", str(path)]


@pytest.mark.parametrize("command", [
    ["analyze", "convert", "--call-id", "1", "-o", "{tmp}/docs"],
    ["analyze", "convert", "--call-id", "2", "-o", "{tmp}/docs"],
    ["analyze", "convert", "--call-id", "1", "--gen-env", "{tmp}/env.yaml"],
    ["detect-login", "--json"],
    ["analyze", "deps"],
    "baseline-check",
])
def test_every_command_reads_a_session_with_an_odd_row(odd_session, command, tmp_path):
    db, sid, _ = odd_session
    if command == "baseline-check":
        argv = _manifest(db, sid, tmp_path)
    else:
        argv = [a.format(tmp=tmp_path) for a in command] + ["--db", db, "-s", str(sid)]
    result = subprocess.run([sys.executable, "-m", "zorvat", *argv], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
    if command[0] == "detect-login":
        # The other call still makes the login.
        assert json.loads(result.stdout)["steps"][0]["path"] == "/admin-api/system/auth/login"
