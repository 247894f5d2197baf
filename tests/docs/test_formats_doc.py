"""docs/FORMATS.md: every example is read by the code that reads such a file,
and what the text says about it holds (the overlay, the login keys, the blocks
the writers own, export ids, the Vantrel settings, the keys of the outputs)."""

from __future__ import annotations

import importlib.resources
import importlib.util
import json
import re
import shutil
import urllib.parse
from pathlib import Path

import pytest
import yaml

from helpers.commands import run_cli
from helpers.doc_blocks import REPO, marked_blocks
from helpers.files import write
from helpers.loopback import LoopbackServer, Reply
from helpers.run_flow import record_flow
from zorvat.analyzer import pernaxe, plinvo, tessurm
from zorvat.integrations import farrowet

FORMATS = REPO / "docs" / "FORMATS.md"
EXAMPLES = marked_blocks(FORMATS, "example")
SAMPLE_DB = REPO / "examples" / "admin-demo" / "recordings.db"
TEMPLATES = Path(str(importlib.resources.files("zorvat").joinpath("templates")))
CATALOG = Path("api_tests") / "system" / "testdata" / "post_page.yaml"


def _load_runtime():
    spec = importlib.util.spec_from_file_location("zorvat_runtime_for_docs", TEMPLATES / "conftest.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


rt = _load_runtime()


def example(name: str):
    text = EXAMPLES[name]
    return json.loads(text) if name in ("golden_manifest.json", "analysis document", "run diff") else yaml.safe_load(text)


def runtime_for(test_dir: Path, base_url: str):
    """The runtime with the settings its loader reads from `test_dir`, pointed at a local server."""
    runtime = rt.Runtime()
    runtime._env = {**rt.load_env(test_dir), "base_url": base_url}
    return runtime


def test_every_example_has_its_test():
    assert list(EXAMPLES) == [
        "env.yaml", "env.local.yaml", "env.yaml two-step auth", "env.local.yaml auth-import",
        "env.yaml test_strategy", "catalog",
        "golden_manifest.json", "zorvat.yaml", "analysis document", "run diff"]


# ---- env.yaml and env.local.yaml --------------------------------------------------------------


def admin_backend(server: LoopbackServer) -> None:
    """The sample's login and post page: a token per user, CommonResult answers."""
    passwords = {"admin": "Adm1n-only-here", "test": "Aud1t-only-here"}

    def login(req):
        body = json.loads(req.body)
        if body.get("tenantName") != "示例科技" or passwords.get(body.get("username")) != body.get("password"):
            return Reply.json({"code": 1002000000, "data": None, "msg": "账号或密码不正确"})
        return Reply.json({"code": 0, "data": {"accessToken": "tok-" + body["username"]}, "msg": ""})

    def page(req):
        if req.headers.get("tenant-id") != "1" or not req.headers.get("Authorization", "").startswith("Bearer tok-"):
            return Reply.json({"code": 401, "data": None, "msg": "账号未登录"})
        return Reply.json({"code": 0, "data": {"list": [], "total": 0}, "msg": ""})

    server.route("POST", "/admin-api/system/auth/login", login)
    server.route("GET", "/admin-api/system/post/page", page)


def test_env_yaml_with_its_overlay_logs_in_every_role(tmp_path):
    write(tmp_path / "env.yaml", EXAMPLES["env.yaml"])
    write(tmp_path / "env.local.yaml", EXAMPLES["env.local.yaml"])
    env = rt.load_env(tmp_path)
    # A list in the overlay replaces the list; maps merge key by key.
    assert env["auth"]["accounts"] == example("env.local.yaml")["auth"]["accounts"]
    assert env["auth"]["steps"] == example("env.yaml")["auth"]["steps"] and env["auth"]["default_role"] == "admin"
    assert env["record"] == {"enabled": True}

    with LoopbackServer() as server:
        admin_backend(server)
        runtime = runtime_for(tmp_path, server.base_url)
        assert runtime.record_enabled
        admin = runtime.session_for(None)  # default_role
        auditor = runtime.session_for("auditor")
        for session in (admin, auditor):
            rt.assert_response(session.get("/admin-api/system/post/page"), runtime.contract,
                               {"data_fields": ["list", "total"]})
        # token_path without extract: a bearer token.
        assert admin.headers["Authorization"] == "Bearer tok-admin"
        assert auditor.headers["Authorization"] == "Bearer tok-test"
        assert admin.timeout == 30 and admin.verify is False
        logins = [json.loads(r.body) for r in server.requests if r.path.endswith("/login")]
    assert [(b["username"], b["password"]) for b in logins] == [("admin", "Adm1n-only-here"),
                                                                ("test", "Aud1t-only-here")]


def test_two_step_login_extracts_and_injects(tmp_path, monkeypatch):
    monkeypatch.setenv("APP_PASSWORD", "from-the-environment")
    write(tmp_path / "env.yaml", EXAMPLES["env.yaml two-step auth"])
    with LoopbackServer() as server:
        server.route("GET", "/api/csrf", lambda r: Reply.json({}, headers=[("X-CSRF-TOKEN", "c5rf")]))
        server.route("POST", "/api/login", lambda r: Reply.json({"data": {"token": "t9"}}))
        server.route("GET", "/api/me", lambda r: Reply.json({"ok": True}))
        session = runtime_for(tmp_path, server.base_url).session_for(None)
        session.get("/api/me")
        csrf, login, me = server.requests
    form = urllib.parse.parse_qs(login.body.decode())
    assert form == {"username": ["admin"], "password": ["from-the-environment"], "csrf": ["c5rf"]}
    assert login.headers["X-CSRF-TOKEN"] == "c5rf"
    assert me.headers["Authorization"] == "Token t9" and me.headers["X-CSRF-TOKEN"] == "c5rf"


def test_auth_import_writes_the_overlay_the_runtime_replays(tmp_path, capsys):
    tests = tmp_path / "api_tests"
    curl = ("curl 'http://127.0.0.1:48080/admin-api/system/post/page?pageNo=1' "
            "-H 'Authorization: Bearer 3f6c1d2e9a8b4c7d' -b 'SESSION=b1946ac92492d2347c6235b4d2611184'")
    status, _, err = run_cli(capsys, "auth-import", "--curl", curl, "--output", str(tests / "env.local.yaml"))
    assert status == 0, err
    written = (tests / "env.local.yaml").read_text(encoding="utf-8")
    assert yaml.safe_load(written) == example("env.local.yaml auth-import")
    assert list(yaml.safe_load(written)["auth"]) == list(example("env.local.yaml auth-import")["auth"])

    write(tests / "env.yaml", EXAMPLES["env.yaml"])
    with LoopbackServer() as server:
        admin_backend(server)
        runtime = runtime_for(tests, server.base_url)
        assert runtime.auth["type"] == "manual_session"
        runtime.session_for(None).get("/admin-api/system/post/page")
        [sent] = server.requests  # no login step runs
    assert sent.headers["Authorization"] == "Bearer 3f6c1d2e9a8b4c7d" and sent.headers["tenant-id"] == "1"
    assert sent.headers["Cookie"] == "SESSION=b1946ac92492d2347c6235b4d2611184"


def test_the_project_check_accepts_the_examples(tmp_path, capsys):
    tests = tmp_path / "api_tests"
    write(tests / "env.yaml", EXAMPLES["env.yaml"])
    write(tests / "env.local.yaml", EXAMPLES["env.local.yaml"])  # passwords here are not looked at
    write(tmp_path / CATALOG, EXAMPLES["catalog"])
    status, out, _ = run_cli(capsys, "check", "--json", "--project-dir", str(tests), "--root-dir", str(tmp_path))
    checks = json.loads(out)["checks"]
    assert checks["env_secrets"]["ok"] and checks["supported_auth_type"]["ok"], checks
    assert checks["case_methodology"]["ok"], checks["case_methodology"]

    # manual_session belongs in the overlay: in env.yaml the check reports it.
    write(tests / "env.yaml", EXAMPLES["env.local.yaml auth-import"])
    status, out, _ = run_cli(capsys, "check", "--json", "--project-dir", str(tests), "--root-dir", str(tmp_path))
    assert [f["value"] for f in json.loads(out)["checks"]["supported_auth_type"]["findings"]] == ["manual_session"]
    assert status == 1


def test_the_writer_merges_only_the_blocks_it_owns(tmp_path):
    env_path = write(tmp_path / "env.yaml", EXAMPLES["env.yaml"])
    before = example("env.yaml")
    chain = {"mode": "multi_step", "global_base_url": "http://elsewhere:9000", "common_headers": {"tenant-id": "2"},
             "steps": [{"name": "login", "method": "POST", "path": "/other/login", "body": {}}]}
    path, status = tessurm.write_env_yaml(chain, str(env_path))
    after = yaml.safe_load(env_path.read_text(encoding="utf-8"))
    assert status == "auth_skipped" and after["auth"] == before["auth"]  # a finished auth block is kept
    assert after["base_url"] == before["base_url"] and after["record"] == before["record"]
    assert after["common_headers"] == {"tenant-id": "2"}
    assert "timeout" not in after["request"]  # the request block is the writer's
    assert after["response_contract"] == before["response_contract"]  # no contract given: kept
    assert set(after["test_strategy"]) == {"auth", "lifecycle", "validation"}  # added when missing


# ---- catalogs and zorvat.yaml -----------------------------------------------------------------


def test_catalog_cases_and_their_export_ids(tmp_path, capsys):
    write(tmp_path / CATALOG, EXAMPLES["catalog"])
    cases = pernaxe.load_project_cases(str(tmp_path / "api_tests"))
    section = FORMATS.read_text(encoding="utf-8").split("## Case catalogs", 1)[1].split("\n## ", 1)[0]
    assert [c["export_id"] for c in cases] == re.findall(r"`(TC-[A-Z_]+-[A-Z_]+-\d{3})`", section)
    assert [(c["module"], c["suite"], c["requires_auth"]) for c in cases] == [
        ("system", "post_page", True), ("system", "post_page", False)]

    out_file = tmp_path / "cases.csv"
    status, _, err = run_cli(capsys, "export", "--project-dir", str(tmp_path / "api_tests"), "--format", "csv",
                             "--output", str(out_file))
    assert status == 0, err
    rows = out_file.read_text(encoding="utf-8-sig").splitlines()[1:]
    assert rows[0].startswith("TC-SYSTEM-POST_PAGE-001,分页查询岗位列表,system,post_page,P0,positive,")
    assert rows[1].startswith("TC-SYSTEM-POST_PAGE-002,未登录查询岗位列表,system,post_page,P1,negative,")
    assert "不携带登录态" in rows[1] and "Authenticated session" in rows[0]


def test_zorvat_yaml_configures_export_and_push(tmp_path, capsys, monkeypatch):
    write(tmp_path / "zorvat.yaml", EXAMPLES["zorvat.yaml"])
    write(tmp_path / CATALOG, EXAMPLES["catalog"])
    tests = str(tmp_path / "api_tests")
    monkeypatch.chdir(tmp_path / "api_tests")  # found beside the test directory, not in the working directory
    assert plinvo._load_vantrel_config(tests) == example("zorvat.yaml")["vantrel"]
    assert farrowet._load_api_contract(tests) == example("zorvat.yaml")["vantrel"]["api"]
    template = yaml.safe_load((TEMPLATES / "zorvat.yaml").read_text(encoding="utf-8"))["vantrel"]
    assert set(template["api"]) <= set(example("zorvat.yaml")["vantrel"]["api"])

    [row, _] = plinvo.build_vantrel_payload(tests)
    assert row["featureUri"] == "/接口测试/系统管理"
    assert row["svnScriptPath"] == "svn/trunk/api_tests/system/test_post_page.py"

    status, out, err = run_cli(capsys, "push", "--project-dir", tests)
    assert status == 0, err
    # external_id_column picks the row's column, search_query_field names the query parameter.
    base = "https://vantrel.example.com"
    assert f"[dry-run] GET {base}/api/cases/search?caseNo=TC-SYSTEM-POST_PAGE-001\n[dry-run] POST {base}/api/cases\n" in out
    body = out.split("[dry-run] body: ", 1)[1].split("\ndry-run\n", 1)[0]
    assert json.loads(body) == {"caseNo": "TC-SYSTEM-POST_PAGE-001", "title": "分页查询岗位列表",
                                "steps": row["testStep"], "expected": row["expectOutput"], "stage": 2}
    assert "0c5b2a" not in out  # the cookie is shown masked


# ---- golden manifest, analysis document, run diff ----------------------------------------------


def test_golden_manifest_passes_on_the_sample(tmp_path, capsys, monkeypatch):
    shutil.copy(SAMPLE_DB, write(tmp_path / ".zorvat" / "recordings.db", b""))
    write(tmp_path / "validation" / "golden_manifest.json", EXAMPLES["golden_manifest.json"])
    monkeypatch.chdir(tmp_path)  # the default --manifest, and db_path relative to the working directory
    status, out, err = run_cli(capsys, "baseline-check")
    assert (status, out.splitlines()[0]) == (0, "Golden baseline validation: PASS"), out + err
    assert "    dependency_count: OK (actual=3, expected=3)" in out


def keys(value) -> list:
    return list(value)


def test_analysis_document_keys_are_those_convert_writes(tmp_path, capsys):
    db = str(shutil.copy(SAMPLE_DB, tmp_path / "recordings.db"))
    status, out, err = run_cli(capsys, "analyze", "convert", "--db", db, "-s", "1", "--path",
                               "/admin-api/system/post/page", "-o", str(tmp_path / "out"))
    assert status == 0, err
    real = json.loads((tmp_path / "out" / "system_page_post.json").read_text(encoding="utf-8"))
    doc = example("analysis document")
    assert keys(doc) == keys(real)
    assert doc["_meta"] == real["_meta"]
    assert keys(doc["apis"][0]) == keys(real["apis"][0]) and keys(doc["apis"][0]["params"]) == keys(
        real["apis"][0]["params"])
    for key in ("name", "module", "method", "path", "controller_method", "actor", "response"):
        assert doc["apis"][0][key] == real["apis"][0][key], key
    assert doc["apis"][0]["params"]["query"][0] == real["apis"][0]["params"]["query"][0]
    assert keys(doc["test_cases"][0]) == keys(real["test_cases"][0])
    assert {k: v for k, v in doc["test_cases"][0].items() if k != "assertion_hints"} == {
        k: v for k, v in real["test_cases"][0].items() if k != "assertion_hints"}
    assert "assertion_hints" not in real["test_cases"][1]

    # The file name of the update endpoint that the text names.
    run_cli(capsys, "analyze", "convert", "--db", db, "-s", "1", "--path", "/admin-api/system/post/update",
            "-o", str(tmp_path / "out"))
    assert "`system_update_post.json`" in FORMATS.read_text(encoding="utf-8")
    assert (tmp_path / "out" / "system_update_post.json").is_file()


def test_run_diff_keys_are_those_analyze_diff_prints(tmp_path, capsys):
    flow = record_flow(tmp_path / "recordings.db")
    status, out, err = run_cli(capsys, "analyze", "diff", "--db", flow.db_path,
                               "--baseline-session", str(flow.baseline_id), "--env-yaml", str(tmp_path / "none.yaml"))
    assert status == 0, err
    real, doc = json.loads(out), example("run diff")
    assert keys(doc) == keys(real)
    [endpoint] = doc["endpoints_with_issues"]
    assert keys(endpoint) == keys(real["endpoints_with_issues"][0])
    assert keys(endpoint["calls"][0]) == keys(real["endpoints_with_issues"][0]["calls"][0])
    issues = [i for e in real["endpoints_with_issues"] for c in e["calls"] for i in c["issues"]]
    assert keys(endpoint["calls"][0]["issues"][0]) == keys(issues[0])
    assert keys(doc["missing_in_run"][0]) == keys(real["missing_in_run"][0])
    assert keys(doc["contract"]) == keys(real["contract"])
    # Every kind the text lists is one the diff knows, and the ones found here are among them.
    section = FORMATS.read_text(encoding="utf-8").split("## The run diff", 1)[1]
    listed = set(re.findall(r"`([a-z_0-9]+)`", section.split("issue's `kind` is one of", 1)[1].split(".\n", 1)[0]))
    assert len(listed) == 9 and {i["kind"] for i in issues} <= listed


def test_test_strategy_switches_are_those_convert_reads(tmp_path):
    from zorvat.analyzer import brennic

    written = example("env.yaml test_strategy")["test_strategy"]
    assert written == brennic._DEFAULT_TEST_STRATEGY
    env_path = write(tmp_path / "env.yaml", EXAMPLES["env.yaml test_strategy"].replace(
        "repeat_create: true ", "repeat_create: false"))
    assert brennic._load_test_strategy(str(env_path))["lifecycle"]["repeat_create"] is False
