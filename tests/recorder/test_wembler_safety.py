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
