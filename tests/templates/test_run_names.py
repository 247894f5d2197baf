"""Runs of a generated project started in the same second are recorded as
sessions of their own, each with its own name and report."""

from __future__ import annotations

import importlib.resources
import importlib.util
import os
import shutil
import subprocess
import sys
from pathlib import Path

from helpers.loopback import LoopbackServer, Reply
from zorvat.recorder import db

TEMPLATES = Path(str(importlib.resources.files("zorvat").joinpath("templates")))
STAMP = "20261214-193619"

# Loaded into each pytest child with -p: every run believes it started in the same second.
SAME_SECOND = f'''
import time
_strftime = time.strftime
time.strftime = lambda fmt, *args: "{STAMP}" if fmt == "%Y%m%d-%H%M%S" else _strftime(fmt, *args)
'''

TEST_SCRIPT = '''
def test_ping(unauth_session):
    assert unauth_session.get("/ping").json() == {"ok": True}
'''


def test_runs_started_in_the_same_second_get_names_of_their_own(tmp_path):
    root = tmp_path / "project"
    tests = root / "api_tests"
    tests.mkdir(parents=True)
    for name in ("conftest.py", "pytest.ini", "fake_strategies.py"):
        shutil.copy(TEMPLATES / name, tests / name)
    (tests / "test_ping.py").write_text(TEST_SCRIPT, encoding="utf-8")
    (tmp_path / "same_second.py").write_text(SAME_SECOND, encoding="utf-8")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path), os.environ.get("PYTHONPATH", "")]))
    db_path = root / ".zorvat" / "recordings.db"
    with LoopbackServer() as server:
        server.route("GET", "/ping", lambda r: Reply.json({"ok": True}))
        (tests / "env.yaml").write_text(f'base_url: "{server.base_url}"\nauth:\n  type: none\nrecord:\n  enabled: true\n',
                                        encoding="utf-8")
        runs = [subprocess.Popen([sys.executable, "-m", "pytest", "api_tests", "-q", "-p", "no:cacheprovider",
                                  "-p", "same_second"], cwd=root, env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True, encoding="utf-8") for _ in range(3)]
        outputs = [p.communicate()[0] for p in runs]
        assert all(p.returncode == 0 for p in runs), outputs
        # A fourth run in that second, after the others.
        later = subprocess.run([sys.executable, "-m", "pytest", "api_tests", "-q", "-p", "no:cacheprovider",
                                "-p", "same_second"], cwd=root, env=env, capture_output=True, text=True)
        assert later.returncode == 0, later.stdout + later.stderr
    with db.get_connection(str(db_path)) as conn:
        sessions = db.list_run_sessions(conn)
        calls = {s["name"]: len(db.get_api_calls(conn, s["id"])) for s in sessions}
    base = f"run-{STAMP}"
    assert sorted(calls) == [base, f"{base}-2", f"{base}-3", f"{base}-4"]
    assert set(calls.values()) == {1}
    if importlib.util.find_spec("zorvat.analyzer.quorley") is not None:
        assert sorted(p.name for p in db_path.parent.glob("report-*.html")) == sorted(
            f"report-{name}.html" for name in calls)
