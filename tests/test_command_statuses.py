"""One status for one situation, over every command (the README's table of
exit statuses): 2 for a usage error, 1 for a missing thing or a file that is
there but cannot be read, each said in one line `<prog>: error: ...` on
standard error with nothing on standard output. Three missing things keep the
status 2 their commands' behaviour fixes (ELSEWHERE_2). Ctrl+C (130) is held by
tests/integration/test_interrupts.py."""

from __future__ import annotations

import pytest

from helpers.commands import Stdin, run_cli
from helpers.recordings import call, make_session
from zorvat._commands import COMMANDS

BROKEN_YAML = "a: [\n"

# command words -> (a thing that is missing, a file that is there but refused)
ROWS = {
    ("analyze", "convert"): (["--db", "nope.db", "-s", "1", "--call-id", "1", "--stdout"],
                             ["--db", "rec.db", "-s", "1", "--call-id", "1", "--stdout", "--env-yaml", "broken.yaml"]),
    ("analyze", "deps"): (["--db", "rec.db", "-s", "999"], ["--db", "notdb.db", "-s", "1"]),
    ("analyze", "diff"): (["--db", "rec.db", "--baseline-session", "999", "--run-session", "2"],
                          ["--db", "rec.db", "--baseline-session", "1", "--env-yaml", "broken.yaml"]),
    ("analyze", "links"): (["--db", "rec.db", "--call-id", "999"], ["--db", "notdb.db", "--call-id", "1"]),
    ("analyze", "report"): (["--db", "rec.db", "--session-id", "999"], ["--db", "notdb.db", "--session-id", "1"]),
    ("sessions",): (["--db", "nope.db"], ["--db", "notdb.db"]),
    ("detect-login",): (["--db", "rec.db", "-s", "999"], ["--db", "rec.db", "-s", "1", "--write-env", "broken.yaml"]),
    ("check",): (["--project-dir", "nope"], ["--project-dir", "broken.yaml"]),
    ("export",): (["--project-dir", "nope", "--output", "e.md"], ["--format", "vantrel", "--output", "v.csv"]),
    ("push",): (["--project-dir", "nope"], []),
    ("auth-import",): (["--curl-file", "nope.txt", "--output", "o/env.local.yaml"],
                       ["--header", "Authorization: Bearer abc", "--output", "b/env.local.yaml"]),
    ("baseline-check",): (["--manifest", "nope.json"], ["--manifest", "broken.yaml"]),
    ("upgrade",): (["--dir", "nope"], ["--dir", "broken.yaml"]),
}
# Missing things whose status 2 the commands' behaviour fixes: the upgrade's
# test directory (a --dir that is not one included), the report's run session
# and the push's Vantrel configuration (below).
ELSEWHERE_2 = {("upgrade",)}


@pytest.fixture
def work(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr("sys.stdin", Stdin(b"", tty=True))
    make_session(tmp_path / "rec.db", [call("GET", "/api/users", response_body={"code": 0, "data": []})],
                 name="baseline")
    make_session(tmp_path / "rec.db", [call("GET", "/api/users", response_body={"code": 0, "data": []})],
                 name="run-1")
    (tmp_path / "notdb.db").write_text("not a database\n", encoding="utf-8")
    (tmp_path / "broken.yaml").write_text(BROKEN_YAML, encoding="utf-8")
    (tmp_path / "zorvat.yaml").write_text(BROKEN_YAML, encoding="utf-8")
    (tmp_path / "b").mkdir()
    (tmp_path / "b" / "env.yaml").write_text(BROKEN_YAML, encoding="utf-8")
    tests = tmp_path / "api_tests" / "m" / "testdata"
    tests.mkdir(parents=True)
    (tests / "s.yaml").write_text("- {case_id: 1, desc: x}\n", encoding="utf-8")
    return tmp_path


def test_the_table_covers_every_command():
    assert set(ROWS) == set(COMMANDS)


def one_error_line(words, status, out, err):
    assert out == ""
    lines = err.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"zorvat {' '.join(words)}: error: "), err


@pytest.mark.parametrize("words", ROWS, ids=" ".join)
def test_a_usage_error_is_2(work, capsys, words):
    # A mistyped option of every command, the upgrade's sub-command protocol included.
    status, out, err = run_cli(capsys, *words, *ROWS[words][0], "--no-such-option")
    assert status == 2 and out == "" and "unrecognized arguments: --no-such-option" in err
    assert sorted(p.name for p in work.iterdir()) == ["api_tests", "b", "broken.yaml", "notdb.db", "rec.db",
                                                       "zorvat.yaml"]


BEYOND_64_BITS = "99999999999999999999999"


@pytest.mark.parametrize("argv, option", [
    # Ids beyond 64 bits, in every command that takes one (C57, restating C2).
    (["analyze", "convert", "--db", "rec.db", "-s", BEYOND_64_BITS, "--call-id", "1", "--stdout"], "--session-id/-s"),
    (["analyze", "convert", "--db", "rec.db", "-s", "1", f"--call-id={BEYOND_64_BITS}"], "--call-id"),
    (["analyze", "deps", "--db", "rec.db", "-s", BEYOND_64_BITS], "--session-id/-s"),
    (["analyze", "links", "--db", "rec.db", "--call-id", BEYOND_64_BITS], "--call-id"),
    (["analyze", "report", "--db", "rec.db", "--session-id", BEYOND_64_BITS], "--session-id"),
    (["analyze", "report", "--db", "rec.db", "--session-id", "2", "--baseline-session-id", "-" + BEYOND_64_BITS,
      "--include-diff"], "--baseline-session-id"),
    (["analyze", "diff", "--db", "rec.db", "--baseline-session", BEYOND_64_BITS], "--baseline-session"),
    (["detect-login", "--db", "rec.db", "-s", BEYOND_64_BITS], "--session-id/-s"),
    # Numbers a command cannot mean: a timeout that is no time, a lifetime below 0.
    (["push", "--project-dir", "api_tests", "--apply", "--timeout", "-3"], "--timeout"),
    (["push", "--project-dir", "api_tests", "--apply", "--timeout", "0"], "--timeout"),
    (["push", "--project-dir", "api_tests", "--apply", "--timeout=nan"], "--timeout"),
    (["push", "--project-dir", "api_tests", "--apply", "--timeout", "inf"], "--timeout"),
    (["auth-import", "--header", "Authorization: Bearer abc", "--output", "o/env.local.yaml",
      "--token-ttl-seconds", "-5"], "--token-ttl-seconds"),
], ids=lambda v: " ".join(v) if isinstance(v, list) else v)
def test_a_number_out_of_its_range_is_a_usage_error(work, capsys, argv, option):
    status, out, err = run_cli(capsys, *argv)
    lines = err.splitlines()
    assert (status, out) == (2, ""), err
    assert lines[0].startswith("usage: ") and lines[-1].startswith(f"zorvat {argv[0]}")
    assert f": error: argument {option}: " in lines[-1] and "out of range" in lines[-1], err
    assert "Traceback" not in err and "OverflowError" not in err
    assert sorted(p.name for p in work.iterdir()) == ["api_tests", "b", "broken.yaml", "notdb.db", "rec.db",
                                                       "zorvat.yaml"]


@pytest.mark.parametrize("argv", [
    ["push", "--project-dir", "api_tests", "--timeout", "0.001"],
    ["auth-import", "--header", "Authorization: Bearer abc", "--output", "o/env.local.yaml",
     "--token-ttl-seconds", "0"],
    ["analyze", "deps", "--db", "rec.db", "-s", "9223372036854775807"],
])
def test_the_numbers_at_the_edges_of_the_ranges_are_taken(work, capsys, argv):
    status, out, err = run_cli(capsys, *argv)
    assert "out of range" not in err and status != 2, err


@pytest.mark.parametrize("words", ROWS, ids=" ".join)
def test_a_missing_thing_is_1(work, capsys, words):
    status, out, err = run_cli(capsys, *words, *ROWS[words][0])
    assert status == (2 if words in ELSEWHERE_2 else 1)
    one_error_line(words, status, out, err)


@pytest.mark.parametrize("words", ROWS, ids=" ".join)
def test_a_file_that_cannot_be_read_is_1(work, capsys, words):
    status, out, err = run_cli(capsys, *words, *ROWS[words][1])
    if words == ("check",):
        # The check names the folder; a project file it cannot read is a line of its report.
        assert status == 1 and "is not a directory" in err
        (work / "api_tests" / "env.yaml").write_text(BROKEN_YAML, encoding="utf-8")
        status, out, err = run_cli(capsys, "check")
        assert status == 1 and "  cannot read: " in out and "env_secrets: NOT RUN" in out
        return
    assert status == (2 if words in ELSEWHERE_2 else 1)
    one_error_line(words, status, out, err)


@pytest.mark.parametrize("argv", [
    ["analyze", "report", "--db", "only-baseline.db"],
    ["push", "--project-dir", "api_tests"],
])
def test_the_missing_things_the_behaviour_gives_2(work, capsys, argv):
    """No run session for the report, no Vantrel configuration for the push."""
    make_session(work / "only-baseline.db", [call("GET", "/x")], name="baseline")
    (work / "zorvat.yaml").write_text("other: 1\n", encoding="utf-8")
    status, out, err = run_cli(capsys, *argv)
    assert status == 2
    one_error_line(argv[:2] if argv[0] == "analyze" else argv[:1], status, out, err)
    if argv[:2] == ["analyze", "report"]:
        # The diff's own "no run-* session" is a missing session like the others.
        status, out, err = run_cli(capsys, "analyze", "diff", "--db", "only-baseline.db", "--baseline-session", "1")
        assert status == 1 and "No `run-*` session found" in err
        one_error_line(("analyze", "diff"), status, out, err)
