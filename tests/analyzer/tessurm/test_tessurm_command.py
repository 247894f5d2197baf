"""The detect-login command: explanation, masked JSON and env.yaml writing."""

import json
import subprocess
import sys

import pytest

from helpers import commands
from helpers.login_calls import business, json_login, make_call, record_session
from zorvat.analyzer import tessurm as t

APP = "https://app.example.com"


@pytest.fixture
def db(tmp_path):
    return str(tmp_path / "recordings.db")


def run(capsys, *args):
    return commands.run_cli(capsys, "detect-login", *args)


@pytest.fixture
def login_session(db):
    body = {"username": "admin", "password": "admin123", "captcha": "abc", "loginPassword": "lp",
            "extra": {"api_token": "t", "keep": 1}, "note": None}
    calls = [json_login(1, body=body), business(2, headers={"tenant-id": "1"}),
             business(3, headers={"tenant-id": "1"})]
    return record_session(db, calls, base_url=APP)


def test_json_alone_is_one_masked_document(capsys, db, login_session):
    status, out, err = run(capsys, "--db", db, "-s", str(login_session), "--json")
    assert status == 0 and err == ""
    doc = json.loads(out)
    assert out.endswith("}\n") and out.startswith('{\n  "mode": "multi_step",\n')
    assert doc["username"] == "***" and doc["password"] == "***"
    assert doc["steps"][0]["body"] == {"username": "***", "password": "***", "captcha": "***",
                                       "loginPassword": "***", "extra": {"api_token": "***", "keep": 1},
                                       "note": None}
    assert doc["common_headers"] == {"tenant-id": "1"}


def test_safe_chain_rules():
    chain = {"mode": "multi_step", "username": "", "password": None,
             "steps": [{"name": "login", "body": {"pwd": "", "user": 0, "gt": None, "n": 5}},
                       {"name": "csrf", "body": None}, "odd"],
             "accounts": [{"role": "admin", "username": "root", "password": "", "apiSecret": "s"}, "odd"],
             "common_headers": {"X-Access-Token": "short", "X-App": "1"},
             "diagnostics": {"checked_password_keys": ["password"]},
             1: "int key"}
    safe = t._safe_chain_for_json(chain)
    assert safe["username"] == "" and safe["password"] == ""
    assert safe["steps"][0]["body"] == {"pwd": "", "user": "***", "gt": "***", "n": 5}
    assert safe["steps"][1:] == [{"name": "csrf", "body": None}, "odd"]
    assert safe["accounts"] == [{"role": "admin", "username": "***", "password": "", "apiSecret": "***"}, "odd"]
    assert safe["common_headers"] == {"X-Access-Token": "***", "X-App": "1"}
    keys = t._safe_chain_for_json({"common_headers": {"X-Api-Key": "k", "Session": "s", "X-Auth": "a", "Accept": "x"},
                                   "steps": [{"name": "login", "headers": {"apikey": "k", "X-App": "1"}}]})
    assert keys["common_headers"] == {"X-Api-Key": "***", "Session": "***", "X-Auth": "***", "Accept": "x"}
    assert keys["steps"][0]["headers"] == {"apikey": "***", "X-App": "1"}
    assert safe["diagnostics"] == {"checked_password_keys": ["password"]}
    assert safe["1"] == "int key"
    assert chain["accounts"][0]["username"] == "root" and chain["steps"][0]["body"]["user"] == 0
    with pytest.raises(TypeError, match="chain"):
        t._safe_chain_for_json([])


def test_explain_json_and_write_env_in_order(tmp_path, db, login_session):
    env = tmp_path / "proj" / "env.yaml"
    proc = subprocess.run([sys.executable, "-m", "zorvat", "detect-login", "--db", db, "-s", str(login_session),
                           "--explain", "--json", "--write-env", str(env)],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, encoding="utf-8")
    assert proc.returncode == 0
    text = proc.stdout
    first_json = text.index("{\n")
    assert text.startswith("Detected mode: multi_step\nGlobal base_url: https://app.example.com\n")
    assert text.index("Common headers (≥40% of business calls):\n  - tenant-id: 1\n") < first_json
    assert text.endswith(f"}}\nenv.yaml written to: {env}\n")
    assert env.exists()


def test_write_env_default_path_and_flags(monkeypatch, capsys, tmp_path, db, login_session):
    monkeypatch.chdir(tmp_path)
    status, out, err = run(capsys, "--db", db, "-s", str(login_session), "--write-env")
    env = tmp_path / "api_tests" / "env.yaml"
    assert (status, out, err) == (0, "", "env.yaml written to: api_tests/env.yaml\n")
    assert 'path: "/admin-api/system/auth/login"' in env.read_text(encoding="utf-8")

    env.write_text(env.read_text(encoding="utf-8") + "\nrecord:\n  enabled: true\n", encoding="utf-8")
    status, out, err = run(capsys, "--db", db, "-s", str(login_session), "--write-env", "api_tests/env.yaml")
    assert err == ("env.yaml: auth 块已存在且完整，保留不动；common_headers / request 已按本次识别刷新。"
                   "文件：api_tests/env.yaml。如需强制覆盖 auth 加 --force-overwrite。\n")
    assert "record:" in env.read_text(encoding="utf-8")

    status, out, err = run(capsys, "--db", db, "-s", str(login_session), "--write-env", "api_tests/env.yaml",
                           "--force-overwrite")
    assert err == "env.yaml written to: api_tests/env.yaml\n" and "record:" in env.read_text(encoding="utf-8")

    status, out, err = run(capsys, "--db", db, "-s", str(login_session), "--write-env", "api_tests/env.yaml",
                           "--no-merge")
    assert status == 0 and "record:" not in env.read_text(encoding="utf-8")

    status, out, err = run(capsys, "--db", db, "-s", str(login_session), "--write-env", "")
    assert (status, out, err) == (0, "", "")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["api_tests", "recordings.db"]


def test_no_options_prints_nothing(capsys, db, login_session):
    assert run(capsys, "--db", db, "-s", str(login_session)) == (0, "", "")


def test_explain_unknown_and_forced(capsys, db):
    calls = [make_call(1, "POST", "/api/auth/login", request_content_type="text/plain",
                       request_body={"username": "a", "password": "b"}, status_code=401), business(2)]
    sid = record_session(db, calls, base_url=APP)
    status, out, err = run(capsys, "--db", db, "-s", str(sid), "--explain")
    first_id = t.detect_login_chain(db, sid)["diagnostics"]["candidate_login_calls"][0]["call_id"]
    assert err == (
        "Detected mode: unknown\n"
        "Global base_url: https://app.example.com\n"
        "  - no login request was confidently detected from the current recording\n"
        "Diagnostics（为什么没识别到登录链）：\n"
        "  - 所有 login-shaped 请求都返回 ≥400 —— 凭证错？验证码？或 SSO 跳转？请确认账密能在浏览器手工登录\n"
        f"  candidate call_id={first_id} POST /api/auth/login status=401: "
        "response status 401 (≥400) — login appears to have failed\n")
    status, out, err = run(capsys, "--db", db, "-s", str(sid), "--explain", "--auth-mode", "multi_step")
    note = "auth_mode=multi_step forced but no login request was detected from the recording"
    assert err == (
        "Detected mode: multi_step\n"
        "Global base_url: https://app.example.com\n"
        f"  - {note}\n"
        "  - multi_step forced; fill placeholders before running tests\n"
        "Step [login] POST (global)__TODO_LOGIN_PATH__\n"
        f"    - {note}\n")


def test_print_explain_details(capsys):
    chain = {"mode": "multi_step", "global_base_url": None,
             "steps": [{"name": "csrf", "method": "GET", "base_url": "https://sso.example.com", "path": "/csrf",
                        "_explain": ["a", "b"]}],
             "common_headers": {"X-A": 1, "X-Api-Key": "k3y", "Authorization": "Bearer t0k"}}
    t._print_explain(chain)
    assert capsys.readouterr().err == (
        "Detected mode: multi_step\nGlobal base_url: None\n"
        "Step [csrf] GET https://sso.example.com/csrf\n    - a\n    - b\n"
        "Common headers (≥40% of business calls):\n  - X-A: 1\n  - X-Api-Key: ***\n  - Authorization: ***\n")
    t._print_explain({"mode": "unknown"})
    assert capsys.readouterr().err == "Detected mode: unknown\nGlobal base_url: \nDiagnostics（为什么没识别到登录链）：\n"
    with pytest.raises(KeyError):
        t._print_explain({})


def test_errors_and_usage(capsys, db):
    sid = record_session(db, [])
    assert run(capsys, "--db", db, "-s", str(sid), "--json", "--write-env") == (
        1, "", f"zorvat detect-login: error: Session #{sid} has no recorded API calls\n")
    status, out, err = run(capsys, "--db", db)
    assert status == 2 and "--session-id" in err
    status, out, err = run(capsys, "--db", db, "-s", "1", "--auth-mode", "single")
    assert status == 2 and "invalid choice" in err
    status, out, err = run(capsys, "--help")
    assert status == 0 and "Detect auth/login chain from recorded traffic" in out
    for text in ("Print decision reasons to stderr", "Print detected chain as JSON", "PATH",
                 "Overwrite env.yaml instead of merging blocks", "--force-overwrite"):
        assert text in out
