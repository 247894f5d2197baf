"""The recorder inside the user's process: many hosts, fork, interpreter exit, a full disk."""

import os
import random
import sqlite3
import subprocess
import sys
import textwrap
import types
from datetime import timedelta

import pytest

from helpers.recordings import read_session
from zorvat.common import noctaff
from zorvat.recorder.wembler import WemblerRecorder


def fake_response(url, method="GET", status=200):
    request = types.SimpleNamespace(url=url, method=method, headers={}, body=None)
    return types.SimpleNamespace(request=request, headers={}, status_code=status, text="",
                                 elapsed=timedelta(seconds=0.001))


@pytest.mark.parametrize("seed", range(4))
def test_base_url_inference_over_many_hosts_matches_the_plain_inference(tmp_path, seed):
    # The recorder's tally keeps its hosts by class so an inference costs the same at any
    # host count; it must choose as infer_primary_base_url over the calls so far does.
    rnd = random.Random(seed)
    hosts = ["api.example.com", "www.google-analytics.com", "auth.example.com", "sso-login.corp", "cdn.jsdelivr.net",
             "b.example.com", "bb.example.com", "x.example.org", "login.example.org", "é.example.com"]
    paths = ["/api/users", "/login", "/oauth/token", "/auth/refresh", "/static/app.js", "/admin-api/system/user/page"]
    r = WemblerRecorder(str(tmp_path / "r.db"), "run-hosts", commit_interval=3)
    sid = r.start()
    seen, current = set(), ""
    for _ in range(150):
        scheme, host = rnd.choice(["http", "https"]), rnd.choice(hosts)
        r._record(fake_response(f"{scheme}://{host}{rnd.choice(paths)}", rnd.choice(["GET", "POST"]),
                                rnd.choice([200, 201, 302, 404, 500])), actor=None)
        if (scheme, host) not in seen:
            seen.add((scheme, host))
            current = noctaff.infer_primary_base_url(r._recorded_calls) or current
            assert r._current_base_url == current
    r.close()
    assert read_session(str(tmp_path / "r.db"), sid)["base_url"] == current


def _commits_fail_until_cured(conn):
    # A deferred constraint makes COMMIT fail (as a full disk does) until a later row cures it.
    conn.execute("PRAGMA foreign_keys = ON")
    conn.execute("CREATE TABLE guard (ref INTEGER REFERENCES sessions (id) DEFERRABLE INITIALLY DEFERRED)")
    conn.execute("CREATE TRIGGER poison AFTER INSERT ON api_calls WHEN NEW.path = '/poison' "
                 "BEGIN INSERT INTO guard VALUES (999999); END")
    conn.execute("CREATE TRIGGER cure AFTER INSERT ON test_outcomes WHEN NEW.test_id = 'cure' "
                 "BEGIN DELETE FROM guard; END")


@pytest.mark.parametrize("cured", [True, False])
def test_commits_that_fail_for_a_while_count_only_rows_really_lost(tmp_path, capsys, cured):
    db_path = str(tmp_path / "r.db")
    r = WemblerRecorder(db_path, "run-full", commit_interval=2)
    sid = r.start()
    r._record(fake_response("http://h/warm"), actor=None)
    _commits_fail_until_cured(r.conn)
    paths = ["/poison"] + [f"/p{i}" for i in range(8)]
    for i, path in enumerate(paths):  # every batch commit fails meanwhile, and is tried again
        r._record(fake_response(f"http://h{path}"), actor=None)
        r.record_test_outcome(test_id=f"t{i}", outcome="passed", when_phase="call")
    assert r.failure_count == 0
    if cured:
        r.record_test_outcome(test_id="cure", outcome="passed", when_phase="teardown")
    r.close()
    with sqlite3.connect(db_path) as conn:
        calls = conn.execute("SELECT seq, path FROM api_calls WHERE session_id = ? ORDER BY id", (sid,)).fetchall()
        outcomes = conn.execute("SELECT test_id FROM test_outcomes ORDER BY id").fetchall()
    if cured:
        # every row once, in order, and no error reported
        assert calls == [(1, "/warm")] + [(i + 2, p) for i, p in enumerate(paths)]
        assert outcomes == [(f"t{i}",) for i in range(len(paths))] + [("cure",)]
        assert r.failure_count == 0 and capsys.readouterr().err == ""
    else:
        # the rows that never got in are the errors counted
        lost = 2 * len(paths)
        assert calls == [(1, "/warm")] and outcomes == []
        assert r.failure_count == lost
        assert f"reported {lost} error(s)" in capsys.readouterr().err
