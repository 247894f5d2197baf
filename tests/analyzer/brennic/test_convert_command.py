"""`zorvat analyze convert`: options, session parsing, messages and exit statuses."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from zorvat.analyzer import brennic
from zorvat.recorder import db as store

from helpers.sessions import admin_calls


def run(monkeypatch, capsys, *argv):
    monkeypatch.setattr(sys, "argv", ["zorvat analyze convert", *argv])
    try:
        status = brennic.main()
        code = 0 if status is None else status
    except SystemExit as exc:
        code = exc.code
    out, err = capsys.readouterr()
    return code, out, err


@pytest.fixture
def captured(monkeypatch):
    """Stands in for the three functions the command calls."""
    seen = []
    monkeypatch.setattr(brennic, "convert_and_save", lambda db, **kw: seen.append(("save", db, kw)) or "out/x.json")
    monkeypatch.setattr(brennic, "convert_to_analysis_json", lambda db, **kw: seen.append(("json", db, kw)) or {"a": "é"})
    monkeypatch.setattr(brennic, "generate_env_yaml",
                        lambda db, sid, path, **kw: seen.append(("env", db, sid, path, kw)) or path)
    monkeypatch.setattr(brennic, "_target_recorded", lambda *args: True)
    return seen


@pytest.mark.parametrize("argv, session_id, session_ids", [
    (["--sessions", "5,6,7"], 5, [5, 6, 7]),
    (["--sessions", " 5 , ,6"], 5, [5, 6]),
    (["--sessions", "5,5"], 5, [5, 5]),
    (["--sessions", ""], None, None),
    (["--sessions", ","], None, []),
    (["-s", "4"], 4, None),
])
def test_session_options(monkeypatch, capsys, captured, argv, session_id, session_ids):
    code, out, err = run(monkeypatch, capsys, *argv, "--call-id", "12")
    assert (code, out, err) == (0, "Written to: out/x.json\n", "")
    assert captured == [("save", store.DEFAULT_DB_PATH, {
        "session_id": session_id, "session_ids": session_ids, "target_call_id": 12, "target_path": None,
        "target_method": None, "api_name": None, "env_yaml_path": "api_tests/env.yaml", "output_dir": ".zorvat"})]


@pytest.mark.parametrize("value", ["5,x", "5.0", "1;2"])
def test_bad_sessions_value(monkeypatch, capsys, captured, value):
    code, out, err = run(monkeypatch, capsys, "--sessions", value, "--call-id", "1")
    assert (code, out, err) == (2, "", "zorvat analyze convert: error: --sessions expects comma-separated integers, e.g. 5,6,7\n")
    assert captured == []


@pytest.mark.parametrize("argv", [
    ["--call-id", "1"],
    ["-s", "1"],
    ["-s", "1", "--gen-env"],
    ["-s", "3", "--sessions", "4", "--call-id", "1"],
    ["-s", "1", "--call-id", "7", "--path", "/x"],
    ["-s", "x", "--call-id", "1"],
    ["-s", "1", "--call-id", "1.5"],
    ["-s", "1", "--call-id", "1", "--auth-mode", "magic"],
    ["-s", "1", "--call-id", "1", "--bogus"],
])
def test_usage_errors(monkeypatch, capsys, captured, argv):
    code, out, err = run(monkeypatch, capsys, *argv)
    assert code == 2 and out == "" and err.startswith("usage: ")
    assert captured == []


def test_gen_env(monkeypatch, capsys, captured):
    code, out, _ = run(monkeypatch, capsys, "--sessions", "2,3", "--path", "/p", "--gen-env", "--auth-mode", "multi_step",
                       "--stdout")
    assert (code, out) == (0, "env.yaml written to: api_tests/env.yaml\n")
    assert captured == [("env", store.DEFAULT_DB_PATH, 2, "api_tests/env.yaml",
                         {"session_ids": [2, 3], "auth_mode": "multi_step"})]
    captured.clear()
    code, out, _ = run(monkeypatch, capsys, "-s", "2", "--path", "/p", "--gen-env", "e/env.yaml", "--db", "r.db")
    assert out == "env.yaml written to: e/env.yaml\n"
    assert captured == [("env", "r.db", 2, "e/env.yaml", {"session_ids": None, "auth_mode": "auto"})]
    captured.clear()
    # An empty value counts as absent: the conversion runs.
    code, out, _ = run(monkeypatch, capsys, "-s", "2", "--path", "/p", "--gen-env", "", "--method", "get",
                       "--api-name", "岗位", "--env-yaml", "my.yaml", "-o", "docs")
    assert out == "Written to: out/x.json\n"
    assert captured == [("save", store.DEFAULT_DB_PATH, {
        "session_id": 2, "session_ids": None, "target_call_id": None, "target_path": "/p", "target_method": "get",
        "api_name": "岗位", "env_yaml_path": "my.yaml", "output_dir": "docs"})]


def test_stdout(monkeypatch, capsys, captured):
    code, out, err = run(monkeypatch, capsys, "-s", "1", "--call-id", "2", "--stdout", "-o", "never")
    assert (code, out, err) == (0, '{\n  "a": "é"\n}\n', "")
    assert captured[0][0] == "json" and "output_dir" not in captured[0][2]


@pytest.mark.parametrize("argv, message", [
    (["--sessions", ",", "--call-id", "1"], "Must provide session_id or session_ids."),
    (["--sessions", ",", "--call-id", "1", "--gen-env"], "generate_env_yaml: session_id or session_ids is required."),
    (["-s", "1", "--call-id", "999"], "Target API call not found."),
    (["-s", "9", "--call-id", "1"], "Sessions [9] have no API calls."),
    (["-s", "1", "--call-id", "1", "-o", "{cfg}"], None),
])
def test_conversion_errors(recording, tmp_path, monkeypatch, capsys, argv, message):
    recording.add_session(admin_calls())
    cfg = tmp_path / "a-file"
    cfg.write_text("", encoding="utf-8")
    monkeypatch.chdir(tmp_path)
    argv = [a.replace("{cfg}", str(cfg)) for a in argv]
    if message is None:
        # Not a value error: not handled by the command.
        with pytest.raises(NotADirectoryError):
            run(monkeypatch, capsys, "--db", recording.path, *argv)
        return
    code, out, err = run(monkeypatch, capsys, "--db", recording.path, *argv)
    assert (code, out, err) == (1, "", f"zorvat analyze convert: error: {message}\n")
    assert not (tmp_path / ".zorvat").exists()


def test_end_to_end_through_the_dispatcher(recording, tmp_path):
    sid, ids = recording.add_session(admin_calls(), base_url="http://127.0.0.1:48080")
    env = dict(os.environ, PYTHONIOENCODING="ascii")
    cmd = [sys.executable, "-m", "zorvat", "analyze", "convert", "--db", recording.path, "-s", str(sid)]

    r = subprocess.run(cmd + ["--call-id", str(ids[5]), "--gen-env", "api_tests/env.yaml"], cwd=tmp_path,
                       capture_output=True, text=True, encoding="utf-8", env=env)
    assert (r.returncode, r.stdout, r.stderr) == (0, "env.yaml written to: api_tests/env.yaml\n", "")
    assert (tmp_path / "api_tests" / "env.yaml").exists()

    r = subprocess.run(cmd + ["--call-id", str(ids[5])], cwd=tmp_path, capture_output=True, text=True,
                       encoding="utf-8", env=env)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == "Written to: " + os.path.join(".zorvat", "system_update_post.json") + "\n"
    doc = json.loads((tmp_path / ".zorvat" / "system_update_post.json").read_text(encoding="utf-8"))

    r = subprocess.run(cmd + ["--path", "/admin-api/system/post/update", "--method", "put", "--stdout"],
                       cwd=tmp_path, capture_output=True, text=True, encoding="utf-8", env=env)
    assert r.returncode == 0 and json.loads(r.stdout) == doc and "高级测试工程师" in r.stdout

    r = subprocess.run(cmd + ["--call-id", "424242"], cwd=tmp_path, capture_output=True, text=True,
                       encoding="utf-8", env=env)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "zorvat analyze convert: error: Target API call not found.\n")


def test_id_beyond_64_bits_is_a_usage_error_not_a_crash(monkeypatch, capsys, captured):
    # C2 made it a clean OverflowError (status 1); C57 makes it the usage error it is.
    code, _, err = run(monkeypatch, capsys, "-s", "99999999999999999999", "--call-id", "1")
    assert code == 2 and "argument --session-id/-s: '99999999999999999999' is out of range" in err
    assert captured == []


def test_help(monkeypatch, capsys):
    code, out, _ = run(monkeypatch, capsys, "--help")
    assert code == 0
    assert "将录制数据转换为 .zorvat/*.json" in out
    for text in ("--gen-env [PATH]", "--env-yaml PATH", "{auto,multi_step}", "多 Session 合并分析（逗号分隔）"):
        assert text in out
    flags = [f for f in ("--db", "--session-id", "--sessions", "--call-id", "--path", "--method", "--api-name",
                         "--output-dir", "--stdout", "--gen-env", "--env-yaml", "--auth-mode")]
    options = out[out.index("options:"):]
    assert [f for f in sorted(flags, key=options.index)] == flags
