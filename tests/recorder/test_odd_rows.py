"""One odd row (written by another tool) never breaks reads of its session."""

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


def test_the_store_reads_the_odd_row(odd_session):
    db, sid, kind = odd_session
    with store.get_connection(db) as conn:
        odd = store.get_api_calls(conn, sid)[1]
    if kind == "invalid UTF-8":
        assert (odd["path"], odd["response_body_text"], odd["request_headers"]) == (
            b"/b\xff".decode(errors="replace"), b'{"\xa0\xff"'.decode(errors="replace"), {"a": "\ufffd"})
    else:
        assert odd["response_body"] == odd["response_body_text"] == "[" * 5000 + "]" * 5000


@pytest.mark.parametrize("command", [
    ["analyze", "convert", "--call-id", "1", "-o", "{tmp}/docs"],
    ["analyze", "convert", "--call-id", "2", "-o", "{tmp}/docs"],
    ["analyze", "convert", "--call-id", "1", "--gen-env", "{tmp}/env.yaml"],
    ["detect-login", "--json"],
    ["analyze", "deps"],
])
def test_every_command_reads_a_session_with_an_odd_row(odd_session, command, tmp_path):
    db, sid, _ = odd_session
    argv = [a.format(tmp=tmp_path) for a in command] + ["--db", db, "-s", str(sid)]
    result = subprocess.run([sys.executable, "-m", "zorvat", *argv], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
