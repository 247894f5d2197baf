"""Every command's errors: a missing project, session, endpoint or baseline, a
broken file and a missing input each end the command with one line on standard
error in one form, `<prog>: error: <what>`, with status 1 (2 for a usage
error), and nothing written or changed."""

from __future__ import annotations

import subprocess
import sys

import pytest
import yaml

from helpers.commands import Stdin, run_cli
from helpers.recordings import call, make_session

BROKEN = "base_url: http://h\nauth: [1,\ntest_strategy: {\n"


def yaml_place(text: str) -> str:
    """ "line L, column C" of the first problem, as PyYAML reports it."""
    try:
        yaml.safe_load(text)
    except yaml.MarkedYAMLError as exc:
        mark = exc.problem_mark
        return f"line {mark.line + 1}, column {mark.column + 1}"
    raise AssertionError("the text is valid YAML")


@pytest.fixture
def work(tmp_path, monkeypatch):
    """A recording of one session and a generated project with one case."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr("sys.stdin", Stdin(b"", tty=False))
    rec = make_session(tmp_path / "rec.db", [
        call("POST", "/api/login", request_body={"username": "a", "password": "p"},
             response_body={"code": 0, "data": {"accessToken": "t"}}),
        call("GET", "/api/users", response_body={"code": 0, "data": []}),
    ], name="baseline")
    tests = tmp_path / "api_tests"
    (tests / "user" / "testdata").mkdir(parents=True)
    (tests / "conftest.py").write_text("# runtime\n", encoding="utf-8")
    (tests / "user" / "testdata" / "list_users.yaml").write_text("- {desc: lists users}\n", encoding="utf-8")
    (tmp_path / "zorvat.yaml").write_text("vantrel:\n  api:\n    base_url: http://127.0.0.1:9\n", encoding="utf-8")
    (tmp_path / "empty").mkdir()
    (tmp_path / "broken.yaml").write_text(BROKEN, encoding="utf-8")
    return tmp_path, rec


def snapshot(root):
    """Every file and folder with its bytes; SQLite's own side files of an
    open database (a reader keeps its connection) are not the user's."""
    return {p.relative_to(root): p.read_bytes() if p.is_file() else None for p in sorted(root.rglob("*"))
            if not p.name.endswith(("-shm", "-wal"))}


def break_zorvat_yaml(root):
    (root / "zorvat.yaml").write_text(BROKEN, encoding="utf-8")


DB = ("--db", "rec.db")
ENDPOINT = ("--call-id", "1")

# (command line, status, what the line names, set-up before the run)
CASES = {
    # a missing project, or a folder that holds none
    "export, missing project": (["export", "--project-dir", "nope", "--output", "e.md"], 1,
                                ["project directory not found", "nope"], None),
    "export, folder without a project": (["export", "--project-dir", "empty", "--output", "e.md"], 1,
                                         ["holds no generated project", "empty"], None),
    "push, missing project": (["push", "--project-dir", "nope"], 1, ["project directory not found", "nope"], None),
    "check, missing project": (["check", "--project-dir", "nope"], 1, ["project directory not found", "nope"], None),
    "upgrade, missing project": (["upgrade", "--dir", "nope"], 2, ["nope not found", "zorvat init"], None),
    "upgrade, folder without a project": (["upgrade", "--dir", "empty"], 2,
                                          ["empty holds no generated project", "zorvat init"], None),
    # a missing session or baseline
    "deps, missing session": (["analyze", "deps", *DB, "-s", "999"], 1, ["session #999 not found"], None),
    "convert, missing session": (["analyze", "convert", *DB, "-s", "999", *ENDPOINT, "--stdout"], 1,
                                 ["Sessions [999] have no API calls."], None),
    "detect-login, missing session": (["detect-login", *DB, "-s", "999"], 1, ["Session #999"], None),
    "diff, missing baseline": (["analyze", "diff", *DB, "--baseline-session", "999", "--run-session", "1"], 1,
                               ["Baseline session #999 has no API calls."], None),
    "report, missing session": (["analyze", "report", *DB, "--session-id", "999"], 1,
                                ["session #999 not found in DB"], None),
    "report, missing baseline": (["analyze", "report", *DB, "--session-id", "1", "--baseline-session-id", "999",
                                  "--include-diff", "--output", "r.html"], 1,
                                 ["baseline session #999 not found in DB"], None),
    # a missing endpoint
    "convert, missing path with --gen-env": (["analyze", "convert", *DB, "-s", "1", "--path", "/no/such/path",
                                              "--gen-env", "env.yaml"], 1, ["Target API call not found."], None),
    "convert, missing call": (["analyze", "convert", *DB, "-s", "1", "--call-id", "99999", "--stdout"], 1,
                              ["Target API call not found."], None),
    "links, missing call": (["analyze", "links", *DB, "--call-id", "99999"], 1, ["Call #99999 not found."], None),
    # usage errors of the commands' own
    "deps, threshold out of range": (["analyze", "deps", *DB, "-s", "1", "-t", "7"], 2,
                                     ["--threshold", "7.0", "from 0 to 1"], None),
    "convert, sessions not numbers": (["analyze", "convert", *DB, "--sessions", "1,x", *ENDPOINT, "--stdout"], 2,
                                      ["--sessions expects comma-separated integers"], None),
    # a broken file the user named or the project holds
    "convert, broken --env-yaml": (["analyze", "convert", *DB, "-s", "1", *ENDPOINT, "--stdout",
                                    "--env-yaml", "broken.yaml"], 1, ["broken.yaml", yaml_place(BROKEN)], None),
    "convert, broken --gen-env target": (["analyze", "convert", *DB, "-s", "1", *ENDPOINT, "--gen-env",
                                          "broken.yaml"], 1, ["broken.yaml", yaml_place(BROKEN)], None),
    "diff, broken --env-yaml": (["analyze", "diff", *DB, "--baseline-session", "1", "--run-session", "baseline",
                                 "--env-yaml", "broken.yaml"], 1, ["broken.yaml", yaml_place(BROKEN)], None),
    "detect-login, broken --write-env": (["detect-login", *DB, "-s", "1", "--write-env", "broken.yaml"], 1,
                                         ["broken.yaml", yaml_place(BROKEN)], None),
    "export vantrel, broken zorvat.yaml": (["export", "--format", "vantrel", "--output", "v.csv"], 1,
                                           ["zorvat.yaml", yaml_place(BROKEN)], break_zorvat_yaml),
    "push, broken zorvat.yaml": (["push"], 1, ["zorvat.yaml", yaml_place(BROKEN)], break_zorvat_yaml),
    "auth-import, broken env.yaml": (["auth-import", "--output", "broken/env.local.yaml", "--header",
                                      "Authorization: Bearer abc"], 1, ["env.yaml", yaml_place(BROKEN)],
                                     lambda root: (root / "broken").mkdir() or
                                     (root / "broken" / "env.yaml").write_text(BROKEN, encoding="utf-8")),
    "baseline-check, broken manifest": (["baseline-check", "--manifest", "broken.json"], 1,
                                        ["broken.json", "line 3 column 1"],
                                        lambda root: (root / "broken.json").write_text('{\n  "samples": [\n',
                                                                                       encoding="utf-8")),
    # a missing file
    "sessions, missing database": (["sessions", "--db", "nope.db"], 1,
                                   ["recordings database not found", "nope.db"], None),
    "baseline-check, missing manifest": (["baseline-check", "--manifest", "nope.json"], 1,
                                         ["No such file or directory", "nope.json"], None),
    # no input, or nothing in it
    "auth-import, no input": (["auth-import", "--output", "x.yaml"], 1,
                              ["no input", "--curl", "standard input"], None),
    "auth-import, nothing kept": (["auth-import", "--output", "x.yaml", "--auth-only", "--curl",
                                   "curl http://h/ -H 'Accept: x'"],
                                  1, ["No auth-relevant headers or cookies were found"], None),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_an_error_is_one_line_in_one_form_and_writes_nothing(work, capsys, case):
    root, _ = work
    argv, status, names, setup = case
    if setup:
        setup(root)
    before = snapshot(root)
    code, out, err = run_cli(capsys, *argv)
    words = [w for w in argv[:2] if not w.startswith("-")][: 2 if argv[0] == "analyze" else 1]
    assert code == status
    assert out == ""
    lines = err.splitlines()
    assert len(lines) == 1, err
    assert lines[0].startswith(f"zorvat {' '.join(words)}: error: ")
    for name in names:
        assert name in lines[0]
    assert snapshot(root) == before


@pytest.mark.parametrize("script, argv, status", [
    ("zorvat-upgrade", ["--dir", "nope"], 2),
    ("zorvat-deps", ["--db", "rec.db", "-s", "999"], 1),
])
def test_a_console_script_names_itself_in_the_line(work, script, argv, status):
    """The program name is the one the user typed: the console script's own,
    `zorvat-upgrade` included."""
    root, _ = work
    code = (f"import sys; sys.argv = [{script!r}, *{argv!r}]; "
            f"from zorvat import cli; cli.{script.removeprefix('zorvat-')}()")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, encoding="utf-8",
                            cwd=root)
    assert result.returncode == status
    assert result.stdout == ""
    assert result.stderr.startswith(f"{script}: error: ") and result.stderr.count("\n") == 1


def test_existing_sessions_and_files_still_work(work, capsys):
    """The checks refuse only what is missing or broken: a session without
    calls keeps its notice and status 0, and a missing --env-yaml means the
    built-in settings."""
    root, _ = work
    make_session(root / "rec.db", [], name="empty")
    code, out, err = run_cli(capsys, "analyze", "deps", *DB, "-s", "2")
    assert (code, out) == (0, "No parameter links detected.\n")
    assert err == "Session #2 has no API calls.\n"
    code, out, _ = run_cli(capsys, "analyze", "convert", *DB, "-s", "1", *ENDPOINT, "--stdout",
                           "--env-yaml", "missing.yaml")
    assert code == 0 and out.startswith("{")
