"""The README's first test project, run line for line as a new user runs it:
a recording of the sample back end, the lines of README.md in a shell, a
passing recorded pytest run and its report."""

from __future__ import annotations

import importlib.util
import json
import os
import shutil
import re
import stat
import subprocess
import sys
from pathlib import Path

import pytest
import requests

from helpers.doc_blocks import REPO, marked_blocks
from zorvat.recorder import db
from zorvat.recorder.wembler import WemblerRecorder

README = REPO / "README.md"


def _sample_script():
    spec = importlib.util.spec_from_file_location("sample_recording", REPO / "scripts" / "make_sample_recording.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture
def recorded_project(tmp_path):
    """A project folder holding a fresh recording of the sample back end, which keeps running."""
    sample = _sample_script()
    project = tmp_path / "my-project"
    (project / ".zorvat").mkdir(parents=True)
    servers = [sample.serve(sample.make_handler(sample.AdminApp()), 0), sample.serve(sample.PixelHandler, 0)]
    try:
        base, tracker = (f"http://127.0.0.1:{s.server_address[1]}" for s in servers)
        recorder = WemblerRecorder(str(project / ".zorvat" / "recordings.db"), "admin-demo", role="admin",
                                   include_browser_noise=True)
        recorder.start()
        with requests.Session() as session:
            recorder.attach(session)
            sample.browse(base, tracker, session)
        recorder.close()
        yield project
    finally:
        for server in servers:
            server.shutdown()
            server.server_close()


def shell_path(tmp_path: Path) -> str:
    """PATH with `python3` and `zorvat` of the interpreter running these tests first."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name, args in (("python3", ""), ("zorvat", " -m zorvat")):
        shim = bin_dir / name
        shim.write_text(f'#!/bin/sh\nexec "{sys.executable}"{args} "$@"\n', encoding="utf-8")
        shim.chmod(shim.stat().st_mode | stat.S_IXUSR)
    return f"{bin_dir}{os.pathsep}{os.environ.get('PATH', '')}"


def test_first_project_from_the_readme(recorded_project, tmp_path):
    script = marked_blocks(README, "test")["first project"]
    assert "upgrade" not in script and "init" not in script.replace("__init__", "")
    env = {**os.environ, "PATH": shell_path(tmp_path)}
    done = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=recorded_project, env=env,
                          capture_output=True, text=True, encoding="utf-8", timeout=300)
    output = done.stdout + done.stderr
    assert done.returncode == 0, output
    assert re.search(r"^=+ 1 passed", done.stdout, re.M), output

    with db.get_connection(str(recorded_project / ".zorvat" / "recordings.db")) as conn:
        [run] = db.list_run_sessions(conn)
        outcomes = db.get_test_outcomes(conn, run["id"])
        calls = db.get_api_calls(conn, run["id"])
    assert {(o["test_id"], o["outcome"]) for o in outcomes if o["when_phase"] == "call"} == {
        ("test_post_page.py::test_post_page", "passed")}
    assert [c["path"] for c in calls] == ["/admin-api/system/auth/login", "/admin-api/system/post/page"]

    report = recorded_project / ".zorvat" / f"report-{run['name']}.html"
    assert report.is_file()
    assert f"zorvat: report {report}" in done.stdout
    # The report command renders it again, with the diff against the recording; the diff
    # command writes that diff as JSON.
    assert done.stdout.splitlines()[-2:] == [f"report: {report}", "Report written to: .zorvat/run-diff.json"]

    # The recording was made as admin: env.yaml has that account, the run logs in as admin,
    # and the diff blames none of the run's calls: what it lists is only what no test called.
    assert [c["actor"] for c in calls] == ["admin", "admin"]
    diff = json.loads((recorded_project / ".zorvat" / "run-diff.json").read_text(encoding="utf-8"))
    assert diff["endpoints_with_issues"] == []
    # As the README says: every recorded endpoint the run lacks, the page and its static
    # files included (C48).
    missing = {(m["method"], m["path_template"]) for m in diff["missing_in_run"]}
    assert ("GET", "/") in missing and ("PUT", "/admin-api/system/post/update") in missing
    assert ("GET", "/favicon.ico") in missing


def git(*args, cwd):
    return subprocess.run(["git", *args], cwd=cwd, capture_output=True, text=True)


def test_the_first_project_lives_in_an_ignored_folder(tmp_path):
    """Following the README leaves `git status` of the clone empty."""
    text = README.read_text(encoding="utf-8")
    db = re.search(r"make_sample_recording\.py --db (\S+) --serve", text).group(1)
    folder = re.search(r"run these lines in\s+`([^`]+)`", text).group(1)
    assert db == f"{folder}/.zorvat/recordings.db"
    for ignore in (".gitignore", "examples/.gitignore"):
        (tmp_path / ignore).parent.mkdir(exist_ok=True)
        shutil.copy(REPO / ignore, tmp_path / ignore)
    git("init", "-q", cwd=tmp_path)
    for path in (db, f"{folder}/api_tests/env.yaml", f"{folder}/zorvat.yaml", f"{folder}/api_tests/conftest.py"):
        assert git("check-ignore", "-q", path, cwd=tmp_path).returncode == 0, path
