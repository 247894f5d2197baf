"""The project check: its single checks, the report, and the `zorvat check` command."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest
import yaml

from helpers.args import raises_none_for
from helpers.files import write
from zorvat.analyzer import hulvetta as hv

# The hint names the login detection of this package, not the outside skill.
TAIL = (" 不再被 conftest 支持。本版本仅保留 multi_step。重跑 `zorvat detect-login -s <会话 id> --write-env` "
        "让它产出 multi_step 配置，或手工把 type 改为 multi_step。")




def clean_project(root: Path) -> Path:
    """A project that passes every check (one collectable test, one good suite)."""
    project = root / "api_tests"
    write(project / "pytest.ini", "[pytest]\n")
    write(project / "test_ok.py", "def test_ok():\n    assert True\n")
    write(project / "m/testdata/s.yaml",
          "- {case_id: 1, desc: 未登录, test_type: negative, requires_auth: false, expected: {status_code: 401}}\n")
    return project


# ---- line scans ------------------------------------------------------------------------


@pytest.mark.parametrize("line, found", [
    ('r = s.get("/api/notes/12345/comments")', True),
    ('r = s.get("/api/notes/1234/comments")', False),
    ("note_id = 123456", True),
    ("x = 1  # note_id 123456", True),
    ("note_id = 12  # 123456", False),
    ('note_id = 123456; u = "/a/99999/"', True),
    ("identity = 123456", False),
    ("id = ١٢٣٤٥", True),  # Unicode digits count as digits
])
def test_hardcoded_id_lines(tmp_path, line, found):
    write(tmp_path / "test_x.py", f"import x\n{line}\n")
    findings = hv._scan_for_hardcoded_ids(tmp_path)
    assert findings == ([{"file": str(tmp_path / "test_x.py"), "line": 2, "content": line}] if found else [])


@pytest.mark.parametrize("rel, found", [
    ("test_a.py", True),
    ("sub/test_b.py", True),
    ("apis/user.py", True),
    ("conftest.py", False),
    ("apis/conftest.py", False),
    ("fixtures/data.py", False),
    ("apis.py", False),
])
def test_response_json_files(tmp_path, rel, found):
    write(tmp_path / rel, "r = s.get(u)\nlogin_resp.json()\n")
    findings = hv._scan_for_response_json_calls(tmp_path)
    assert [f["line"] for f in findings] == ([2] if found else [])


def test_line_numbering_order_and_walk(tmp_path):
    write(tmp_path / "test_b.py", "a\r\nb\x0cresp.json()\r\n")
    write(tmp_path / "test_a.py", "resp.json()\n")
    write(tmp_path / ".venv/lib/site.py", "user_id = 99999\n")  # hidden folders are walked
    write(tmp_path / "bad.py", b"ok = 1\nx = '\xff'\n")
    findings = hv._scan_for_response_json_calls(tmp_path)
    assert [(Path(f["file"]).name, f["line"]) for f in findings] == [("test_a.py", 1), ("test_b.py", 3)]
    ids = hv._scan_for_hardcoded_ids(tmp_path)
    # An undecodable file is a finding on the line it stops on; the scan goes on.
    assert ids == [
        {"file": str(tmp_path / ".venv/lib/site.py"), "line": 1, "content": "user_id = 99999"},
        {"file": str(tmp_path / "bad.py"), "line": 2,
         "content": "not valid UTF-8: 'utf-8' codec can't decode byte 0xff in position 12: invalid start byte"},
    ]
    assert [p.name for p in hv._iter_python_files(tmp_path)] == ["site.py", "bad.py", "test_a.py", "test_b.py"]


def test_special_files_are_not_read_and_broken_links_are_findings(tmp_path):
    project = tmp_path / "api_tests"
    write(project / "good.py", "user_id = 123456\n")
    os.mkfifo(project / "x.py")
    os.mkfifo(project / "env.yaml")
    (project / "testdata").mkdir()
    os.mkfifo(project / "testdata" / "cases.yaml")
    (project / "dangling.py").symlink_to(project / "gone.py")
    (project / "loop.py").symlink_to(project / "loop.py")
    (project / "alias.py").symlink_to(project / "good.py")
    # a command that would block for ever on the FIFOs ends, with a report
    result = run_check("--json", cwd=tmp_path, timeout=60)
    assert result.returncode == 1, result.stderr
    checks = json.loads(result.stdout)["checks"]
    assert [(Path(f["file"]).name, f["line"], f["content"]) for f in checks["hardcoded_ids"]["findings"]] == [
        ("alias.py", 1, "user_id = 123456"),
        ("dangling.py", 1, "broken link: No such file or directory"),
        ("good.py", 1, "user_id = 123456"),
        ("loop.py", 1, "broken link: Too many levels of symbolic links"),
    ]
    assert checks["env_secrets"]["findings"] == [] and checks["supported_auth_type"]["findings"] == []


def test_the_empty_path_is_the_working_directory(tmp_path, monkeypatch):
    write(tmp_path / "test_a.py", "resp.json()\n")
    monkeypatch.chdir(tmp_path)
    assert [str(p) for p in hv._iter_python_files("")] == ["test_a.py"]
    assert hv._has_test_files("")
    assert hv._scan_for_response_json_calls("") == [{"file": "test_a.py", "line": 1, "content": "resp.json()"}]


# ---- env.yaml ---------------------------------------------------------------------------


def env(tmp_path, text: str) -> Path:
    write(tmp_path / "env.yaml", text)
    return tmp_path


MULTI = """\
auth:
  type: " Multi_Step "
  steps:
    - just text
    - body: {username: alice.smith, password: S3cretPassw0rd, captcha: "1234"}
    - body: {username: __TODO_USERNAME__, password: "{{password}}", pwd: "  ", secret: ""}
  accounts:
    - {role: admin, username: bob, password: " TODO ", login: true}
"""


def test_env_secrets_are_found_and_masked(tmp_path):
    findings = hv._scan_env_for_secrets(env(tmp_path, MULTI))
    file = str(tmp_path / "env.yaml")
    assert findings == [
        # Short values show nothing, not even their length.
        {"file": file, "field": "auth.steps[1].body.username", "value": "***"},
        {"file": file, "field": "auth.steps[1].body.password", "value": "***"},
        {"file": file, "field": "auth.accounts[0].username", "value": "***"},
        {"file": file, "field": "auth.accounts[0].password", "value": "***"},
        {"file": file, "field": "auth.accounts[0].login", "value": "***"},
    ]
    assert hv._scan_env_for_unsupported_auth_type(tmp_path) == []


@pytest.mark.parametrize("text", ["", "base_url: x\n", "auth: [1]\n", "auth:\n  type: none\n", "auth:\n  type: None\n"])
def test_env_without_findings(tmp_path, text):
    assert hv._scan_env_for_secrets(env(tmp_path, text)) == []
    assert hv._scan_env_for_unsupported_auth_type(tmp_path) == []
    assert hv._scan_env_for_secrets(tmp_path / "missing") == []


def test_legacy_auth_type_and_parse_error(tmp_path):
    env(tmp_path, "auth:\n  type: Bearer\n  steps: [{body: {password: realpassword}}]\n"
                  "  accounts: [{role: a, password: realpassword}]\n")
    [finding] = hv._scan_env_for_unsupported_auth_type(tmp_path)
    assert finding == {"file": str(tmp_path / "env.yaml"), "field": "auth.type", "value": "bearer",
                       "hint": "auth.type='bearer'" + TAIL}
    # Steps are only read for multi_step logins; accounts always.
    assert [f["field"] for f in hv._scan_env_for_secrets(tmp_path)] == ["auth.accounts[0].password"]
    env(tmp_path, "auth: [\n")
    [parse] = hv._scan_env_for_secrets(tmp_path)
    with pytest.raises(yaml.YAMLError) as err:
        yaml.safe_load("auth: [\n")
    assert parse["field"] == "parse_error" and parse["value"] == str(err.value)
    assert hv._scan_env_for_unsupported_auth_type(tmp_path) == []


@pytest.mark.parametrize("key, value, credential", [
    ("Password", "hunter22", True), ("EMAIL", "a@b.c", True), ("token", "abc", False),
    ("password", "Todo", True), ("password", " TODO ", True), ("password", "TODO", False),
    ("password", "   ", False), ("password", "{x}", False), ("password", "admin123", False),
    # Login fields by their words, as the login detection writes them into env.yaml (C53):
    # Drupal's pass, Spring's j_ pair, Yii's form names, camel and snake spellings.
    ("pass", "abc", True), ("j_password", "S3cret!", True), ("j_username", "alice", True),
    ("LoginForm[password]", "S3cret!", True), ("LoginForm[username]", "alice", True),
    ("userPwd", "S3cret!", True), ("login_name", "alice", True), ("userAccount", "alice", True),
    ("principal", "alice", True),
    # Names that tell about a login, not its credentials
    ("passwordPolicy", "strong", False), ("loginType", "sms", False), ("rememberMe", "yes", False),
    ("tenantName", "acme", False), ("captchaVerification", "x1", False),
])
def test_looks_like_credential(key, value, credential):
    assert hv._looks_like_credential(key, value) is credential


# ---- the whole check ----------------------------------------------------------------------


def test_detect_pytest_ini(tmp_path):
    project = tmp_path / "p"
    project.mkdir()
    assert hv._detect_pytest_ini(project, tmp_path) == (False, str(project / "pytest.ini"))
    write(tmp_path / "pytest.ini", "")
    assert hv._detect_pytest_ini(project, tmp_path) == (True, str(tmp_path / "pytest.ini"))
    write(project / "pytest.ini", "")
    assert hv._detect_pytest_ini(str(project), str(tmp_path)) == (True, str(project / "pytest.ini"))


def test_skipped_collections_without_test_files(tmp_path):
    write(tmp_path / "test_root_only.py", "def test_x(): pass\n")
    project = tmp_path / "api_tests"
    write(project / "pytest.ini", "[pytest]\n")
    report = hv.hulvetta(str(project), str(tmp_path))
    skipped = {"ok": True, "skipped": True, "cwd": str(tmp_path),
               "reason": "no test_*.py files yet (run zorvat-gen-script first; it is not part of this package)",
               "returncode": None, "stdout": "", "stderr": ""}
    assert report["checks"]["collect_from_root"] == skipped
    assert report["checks"]["collect_from_project"] == dict(skipped, cwd=str(project))
    assert report["ok"] is True
    assert list(report) == ["ok", "project_dir", "root_dir", "checks"]
    assert list(report["checks"]) == ["pytest_ini", "collect_from_root", "collect_from_project", "hardcoded_ids",
                                      "response_json_calls", "env_secrets", "supported_auth_type", "case_methodology"]


def test_real_collection_failure_is_data(tmp_path):
    project = clean_project(tmp_path)
    write(project / "test_broken.py", "import no_such_module_here\n")
    result = hv._run_collect(project, True)
    assert list(result) == ["ok", "cwd", "command", "returncode", "stdout", "stderr"]
    assert result["ok"] is False and result["returncode"] != 0
    assert result["command"] == f"{sys.executable} -m pytest --collect-only -q"
    assert "no_such_module_here" in result["stdout"] and result["stdout"] == result["stdout"].strip()


def run_check(*args, cwd, timeout=None):
    return subprocess.run([sys.executable, "-m", "zorvat", "check", *args], cwd=cwd, capture_output=True,
                          text=True, encoding="utf-8", timeout=timeout)


def test_command_on_a_clean_project(tmp_path):
    clean_project(tmp_path)
    text = run_check(cwd=tmp_path)
    assert text.returncode == 0, text.stdout + text.stderr
    lines = text.stdout.splitlines()
    assert lines == [
        "Generated project validation: PASS",
        f"  project_dir: {tmp_path / 'api_tests'}",
        f"  root_dir:    {tmp_path}",
        f"  pytest.ini:  OK -> {tmp_path / 'api_tests/pytest.ini'}",
        "  collect(root): OK",
        "  collect(project): OK",
        "  hardcoded_ids: OK",
        "  response_json_calls: OK",
        "  env_secrets: OK",
        "  supported_auth_type: OK",
        "  case_methodology: OK",
    ]


def failing_report(tmp_path) -> dict:
    def collect(ok, out="", err=""):
        return {"ok": ok, "cwd": str(tmp_path), "command": "py", "returncode": 0 if ok else 1, "stdout": out, "stderr": err}

    return {
        "ok": False, "project_dir": "P", "root_dir": "R",
        "checks": {
            "pytest_ini": {"ok": False, "path": "P/pytest.ini"},
            "collect_from_root": {"ok": True, "skipped": True, "cwd": "R", "reason": "why", "returncode": None,
                                  "stdout": "", "stderr": ""},
            "collect_from_project": collect(False, "x" * 499 + "中" + "tail", "boom"),
            "hardcoded_ids": {"ok": False, "findings": [{"file": "P/t.py", "line": 3, "content": "id = 12345"}]},
            "response_json_calls": {"ok": False, "findings": [{"file": "P/test_a.py", "line": 1, "content": "resp.json()"}]},
            "env_secrets": {"ok": False, "findings": [{"file": "P/env.yaml", "field": "parse_error", "value": "bad"}]},
            "supported_auth_type": {"ok": False, "findings": [
                {"file": "P/env.yaml", "field": "auth.type", "value": "bear'er", "hint": "H"}]},
            "case_methodology": {
                "ok": False, "summary": {},
                "vague_expectations": [{"suite": "m/s", "desc": "中文"}],
                "generic_test_data": [],
                "duplicate_case_ids": [{"suite": "m/s", "case_id": "1"}],
                "missing_negative_cases": [],
                "missing_security_cases": [{"suite": "m/s", "message": "Add at least one unauthenticated/security case."}],
            },
        },
    }


def test_print_report_of_every_failing_section(tmp_path, capsys):
    hv._print_report(failing_report(tmp_path))
    assert capsys.readouterr().out == (
        "Generated project validation: FAIL\n"
        "  project_dir: P\n"
        "  root_dir:    R\n"
        "  pytest.ini:  MISSING -> P/pytest.ini\n"
        "  collect(root): SKIP (why)\n"
        "  collect(project): FAIL\n"
        "    stdout: " + "x" * 499 + "中\n"
        "    stderr: boom\n"
        "  hardcoded_ids: FAIL\n"
        "    P/t.py:3 -> id = 12345\n"
        "  response_json_calls: FAIL\n"
        "    P/test_a.py:1 -> resp.json()\n"
        "    hint: 直接调 resp.json() 会在响应不是 JSON 时抛 ValueError。\n"
        "          改成走 assert_response(resp, contract, expected, schema) 做断言；\n"
        "          若必须自行解析，`from api_tests.conftest import safe_json` 然后 `safe_json(resp)`。\n"
        "  env_secrets: FAIL\n"
        "    P/env.yaml :: parse_error -> bad\n"
        "    hint: 明文凭证不要进 git。把这些字段挪到 api_tests/env.local.yaml，或用环境变量覆盖。\n"
        "  supported_auth_type: FAIL\n"
        "    P/env.yaml :: auth.type = \"bear'er\"\n"
        "      H\n"
        "  case_methodology: FAIL\n"
        '    duplicate_case_ids: {"suite": "m/s", "case_id": "1"}\n'
        '    vague_expectations: {"suite": "m/s", "desc": "中文"}\n'
        '    missing_security_cases: {"suite": "m/s", "message": "Add at least one unauthenticated/security case."}\n'
    )
    report = failing_report(tmp_path)
    del report["checks"]["hardcoded_ids"]
    with pytest.raises(KeyError):
        hv._print_report(report)


def test_command_fails_on_a_broken_project(tmp_path):
    project = clean_project(tmp_path)
    (project / "pytest.ini").unlink()
    (project / "test_ok.py").unlink()  # collections skipped: no child runs here
    write(project / "env.yaml", "auth:\n  type: multi_step\n  steps:\n    - body: {password: RealPassword9}\n")
    result = run_check("--project-dir", "api_tests", "--json", cwd=tmp_path)
    assert result.returncode == 1, result.stderr
    report = json.loads(result.stdout)
    assert report["checks"]["pytest_ini"]["ok"] is False
    assert report["checks"]["env_secrets"]["findings"][0]["value"] == "***"
    assert "RealPassword9" not in result.stdout and result.stdout.endswith("}\n")
    assert report["checks"]["collect_from_project"]["skipped"] is True
    text = run_check(cwd=tmp_path)
    assert text.returncode == 1 and "RealPassword9" not in text.stdout
    assert "  pytest.ini:  MISSING -> " in text.stdout


def yaml_problem(path: Path) -> str:
    """PyYAML's last problem and place, in one line."""
    with pytest.raises(yaml.MarkedYAMLError) as err:
        yaml.safe_load(path.read_bytes().decode("utf-8"))
    mark = err.value.problem_mark
    return f"{err.value.problem} (line {mark.line + 1}, column {mark.column + 1})"


def utf8_problem(path: Path) -> str:
    text = path.read_bytes()
    with pytest.raises(UnicodeDecodeError) as err:
        text.decode("utf-8")
    before = text[:err.value.start].decode("utf-8").splitlines() or [""]
    return f"not valid UTF-8: {err.value} (line {len(before)}, column {len(before[-1]) + 1})"


def ini_problem(path: Path) -> str:
    """What pytest's own INI reader says of the file."""
    iniconfig = pytest.importorskip("iniconfig")
    with pytest.raises(iniconfig.ParseError) as err:
        iniconfig.IniConfig(str(path))
    return f"{err.value.msg} (line {err.value.lineno + 1}, column 1)"


ENV_CHECKS = ["env_secrets", "supported_auth_type"]
# file below the project, its bytes, how the oracle words the problem, the checks that need it
UNREADABLE = {
    "env.yaml not YAML": ("env.yaml", b"base_url: x\nauth: [1,\n", yaml_problem, ENV_CHECKS),
    "env.yaml not UTF-8": ("env.yaml", b'base_url: "\xff"\n', utf8_problem, ENV_CHECKS),
    "env.yaml, a tab the host refuses": ("env.yaml", b"auth:\n\ttype: x\n", yaml_problem, ENV_CHECKS),
    "pytest.ini, a line without a value": ("pytest.ini", b"[pytest]\naddopts -q\n", ini_problem,
                                           ["collect_from_project"]),
    "pytest.ini without a section": ("pytest.ini", b"addopts = -q\n", ini_problem, ["collect_from_project"]),
    "pytest.ini, a name twice": ("pytest.ini", b"[pytest]\nmarkers = a\n; note\nmarkers = b\n", ini_problem,
                                 ["collect_from_project"]),
    "pytest.ini, a continuation after a header": ("pytest.ini", b"[pytest]\n  -q\n", ini_problem,
                                                  ["collect_from_project"]),
    "pytest.ini not UTF-8": ("pytest.ini", b"[pytest]\naddopts = \xe9\n", utf8_problem, ["collect_from_project"]),
    "catalog not YAML": ("m/testdata/s.yaml", b"- {case_id: 1, desc: x\n", yaml_problem, ["case_methodology"]),
    "catalog not a list": ("m/testdata/s.yaml", b"case_id: 1\n", lambda _: "must contain a YAML list of cases",
                           ["case_methodology"]),
    "catalog, a case not a map": ("m/testdata/s.yaml", b"- {case_id: 1}\n- 2\n",
                                  lambda _: "case #2 must be a mapping", ["case_methodology"]),
}


@pytest.mark.parametrize("rel, content, problem, needed_by", UNREADABLE.values(), ids=UNREADABLE.keys())
def test_an_unreadable_project_file_is_one_line_and_its_checks_are_not_run(tmp_path, capsys, rel, content, problem,
                                                                           needed_by):
    """The rest of the check runs; the file is one line naming file, line and
    column, the checks that need it are not run, and none of them says OK."""
    project = clean_project(tmp_path)
    path = project / rel
    path.write_bytes(content)
    said = problem(path)
    report = hv.hulvetta(str(project), str(tmp_path))
    assert report["ok"] is False
    assert report["unreadable"] == [{"file": str(path), "line": report["unreadable"][0]["line"],
                                     "column": report["unreadable"][0]["column"], "problem": said}]
    checks = report["checks"]
    for name, check in checks.items():
        if name in needed_by:
            assert check["ok"] is False and check["not_run"] is True and check["reason"] == f"cannot read {path}"
        else:
            assert check["ok"] is (name != "pytest_ini" or rel != "pytest.ini"), name
    hv._print_report(report)
    lines = capsys.readouterr().out.splitlines()
    assert lines[3] == f"  cannot read: {said}: {path}"
    labels = {"collect_from_root": "collect(root)", "collect_from_project": "collect(project)"}
    for name in needed_by:
        assert f"  {labels.get(name, name)}: NOT RUN (cannot read {path})" in lines
    assert not any("parse_error" in line or "hint: 明文凭证" in line for line in lines)
    if rel == "pytest.ini":
        assert f"  pytest.ini:  UNREADABLE -> {path}" in lines


def test_every_unreadable_file_is_named_and_the_command_fails(tmp_path):
    project = clean_project(tmp_path)
    (project / "test_ok.py").unlink()  # no child runs
    write(project / "env.yaml", "auth: [\n")
    write(project / "m/testdata/s.yaml", "- {a: 1\n")
    write(project / "n/testdata/t.yaml", "- 1\n")
    write(project / "n/testdata/u.yaml", "- {case_id: 1, desc: ok, test_type: negative, requires_auth: false}\n")
    result = run_check(cwd=tmp_path)
    assert result.returncode == 1 and result.stderr == ""
    lines = result.stdout.splitlines()
    named = [line.rsplit(": ", 1)[1] for line in lines if line.startswith("  cannot read: ")]
    assert named == [str(project / "env.yaml"), str(project / "m/testdata/s.yaml"), str(project / "n/testdata/t.yaml")]
    assert "  case_methodology: NOT RUN (cannot read 2 testdata catalogs)" in lines
    report = json.loads(run_check("--json", cwd=tmp_path).stdout)
    assert [u["file"] for u in report["unreadable"]] == named and list(report)[-1] == "unreadable"
    # The root's own pytest.ini is read by the root's collection.
    write(project / "test_ok.py", "def test_ok():\n    assert True\n")
    write(tmp_path / "pytest.ini", "[pytest\n")
    report = hv.hulvetta(str(project), str(tmp_path))
    assert report["checks"]["collect_from_root"]["not_run"] is True
    assert report["checks"]["collect_from_project"]["ok"] is True and report["checks"]["pytest_ini"]["ok"] is True


def test_missing_project_dir(tmp_path):
    report = hv.hulvetta(tmp_path / "none", tmp_path)
    checks = report["checks"]
    assert checks["collect_from_root"]["skipped"] and checks["collect_from_project"]["skipped"]
    assert [checks[k]["findings"] for k in ("hardcoded_ids", "response_json_calls", "env_secrets",
                                            "supported_auth_type")] == [[], [], [], []]
    assert report["ok"] is False and checks["pytest_ini"]["ok"] is False
    write(tmp_path / "pytest.ini", "")
    assert hv.hulvetta(str(tmp_path / "none"), str(tmp_path))["ok"] is True


@pytest.mark.parametrize("call, arg", [
    (lambda: hv.hulvetta(None, "."), "project_dir"),
    (lambda: hv.hulvetta(".", None), "root_dir"),
    (lambda: hv._run_collect(None, False), "cwd"),
    (lambda: hv._scan_env_for_secrets(None), "project_dir"),
    (lambda: hv._looks_like_credential("password", None), "value"),
    (lambda: hv._print_report(None), "report"),
])
def test_none_for_an_argument_is_a_type_error_naming_it(call, arg):
    with raises_none_for(arg):
        call()
