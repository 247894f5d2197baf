"""The session listing command (`zorvat sessions`)."""

import json
import subprocess
import sys

import pytest

from helpers.recordings import call, init, make_session
from zorvat.analyzer import hobbart

HEADER = "  ID  Name                            Calls  Created At\n" + "-" * 70 + "\n"


def run(monkeypatch, capsys, *argv):
    monkeypatch.setattr(sys, "argv", ["zorvat-sessions", *argv])
    assert hobbart.main() is None
    return capsys.readouterr()


@pytest.mark.parametrize("flag, expected", [((), "No recording sessions found.\n"), (("--json",), "[]\n")])
def test_empty_database(monkeypatch, capsys, recordings_db, flag, expected):
    out = run(monkeypatch, capsys, "--db", recordings_db, *flag)
    assert out.out == expected and out.err == ""


def test_table_in_listing_order_with_wide_values(monkeypatch, capsys, recordings_db):
    make_session(recordings_db, [call(), call()], name="baseline", created_at="2024-05-01 09:00:00.000")
    long_name = "run-" + "x" * 40
    make_session(recordings_db, [call()], name=long_name, created_at="2024-05-02 09:00:00.000")
    wide = make_session(recordings_db, [], name="会话-中文", created_at="2024-05-03 09:00:00.000")
    with __import__("sqlite3").connect(recordings_db) as conn:
        conn.execute("UPDATE sessions SET id = 123456 WHERE id = ?", (wide.session_id,))
    out = run(monkeypatch, capsys, "--db", recordings_db).out
    assert out == HEADER + (
        "123456  会话-中文" + " " * 25 + "      0  2024-05-03 09:00:00.000\n"
        f"   2  {long_name}      1  2024-05-02 09:00:00.000\n"
        "   1  baseline                            2  2024-05-01 09:00:00.000\n"
    )


def test_json_is_the_whole_listing(monkeypatch, capsys, recordings_db):
    make_session(recordings_db, [call()], name="录制-1", created_at="2024-05-01 09:00:00.000")
    out = run(monkeypatch, capsys, "--json", "--db", recordings_db).out
    assert out == json.dumps([{"id": 1, "name": "录制-1", "created_at": "2024-05-01 09:00:00.000", "call_count": 1}],
                             indent=2, ensure_ascii=False) + "\n"


def test_unreadable_database_is_an_error_with_no_output(monkeypatch, capsys, tmp_path):
    import sqlite3

    with pytest.raises(sqlite3.Error):
        run(monkeypatch, capsys, "--db", str(tmp_path / "missing.db"))
    assert capsys.readouterr().out == ""
    assert not (tmp_path / "missing.db").exists()


def test_command_words_and_usage(tmp_path):
    path = init(tmp_path / "r.db")
    make_session(path, [], name="s")
    for argv in (["-m", "zorvat", "sessions", "--db", path], ["-c", "from zorvat.cli import sessions; sessions()",
                                                             "--db", path]):
        done = subprocess.run([sys.executable, *argv], capture_output=True, text=True, encoding="utf-8")
        assert done.returncode == 0 and done.stdout.startswith(HEADER), done.stderr
    bad = subprocess.run([sys.executable, "-m", "zorvat", "sessions", "--bogus"], capture_output=True, text=True)
    assert bad.returncode == 2 and "usage:" in bad.stderr
    helped = subprocess.run([sys.executable, "-m", "zorvat", "sessions", "--help"], capture_output=True, text=True,
                            encoding="utf-8")
    assert "列出已录制的 session" in helped.stdout and "SQLite 数据库路径" in helped.stdout
    assert "以 JSON 格式输出" in helped.stdout
