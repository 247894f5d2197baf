"""Case exports: case texts, markdown/JSON/CSV/summary pages, Vantrel rows and the export command."""

from __future__ import annotations

import csv
import datetime
import io
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest
import yaml

from zorvat.analyzer import plinvo

BOM = "\ufeff"


def write(path: Path, text: str) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")
    return path


def catalog(project: Path, module: str, suite: str, cases) -> Path:
    return write(project / module / "testdata" / f"{suite}.yaml",
                 yaml.safe_dump(cases, allow_unicode=True, sort_keys=False))


def case(**over):
    """A ProjectCase as the loader gives it (only what the texts read)."""
    base = {"export_id": "TC-USERS-USER_CREATE-001", "module": "users", "suite": "user_create",
            "source_file": "", "desc": "d", "test_type": "", "requires_auth": True,
            "params": None, "body": None, "expected": {}, "raw_case": {}}
    base.update(over)
    return base


def run_export(*argv, cwd):
    return subprocess.run([sys.executable, "-m", "zorvat", "export", *argv], capture_output=True, text=True,
                          encoding="utf-8", cwd=cwd)


@pytest.fixture
def project(tmp_path):
    """Two catalogs of one module and one of another, with the usual test scripts."""
    root = tmp_path / "api_tests"
    catalog(root, "users", "user_create", [
        {"case_id": 1, "desc": '创建用户, "admin"', "test_type": "positive",
         "params": {"b": 1, "a": "中文"}, "body": {"name": "x"}, "expected": {"status_code": 200, "data_truthy": True}},
        {"case_id": 2, "desc": "no login", "test_type": "negative", "requires_auth": False, "priority": "p2",
         "expected": {"code": 0, "skip_schema": True}, "test_steps": ["open", "submit"]},
    ])
    catalog(root, "users", "user_list", [
        {"case_id": 1, "desc": "line\nbreak | pipe", "test_type": "", "expected": None},
    ])
    catalog(root, "orders", "order_get", [
        {"case_id": 1, "desc": "get order", "test_type": "boundary", "priority": "HIGH", "expected": {"code": 0}},
    ])
    write(root / "users" / "test_user_create.py",
          "import pytest\n\nclass TestX:\n    async def test_user_create_unauth(self):\n        pass\n\n"
          "def test_user_create():\n    def test_inner():\n        pass\n")
    return root


# ---- case texts ------------------------------------------------------------------------


@pytest.mark.parametrize("raw, test_type, expected", [
    ({"priority": "p2"}, "", "P2"),
    ({"Priority": "high"}, "", "HIGH"),
    ({"priority": 1}, "", "1"),
    ({"priority": True}, "", "TRUE"),
    ({"priority": "", "Priority": "p0"}, "", "P0"),
    ({"priority": False, "P": " p3 "}, "", " P3 "),
    ({}, "positive", "P0"),
    ({}, "security", "P0"),
    ({}, "negative", "P1"),
    ({}, "boundary", "P?"),
    ({}, "", "P?"),
])
def test_priority(raw, test_type, expected):
    assert plinvo._priority_from_case(case(raw_case=raw, test_type=test_type)) == expected


@pytest.mark.parametrize("raw, auth, expected", [
    ({"precondition": "", "preconditions": "已登录"}, True, "已登录"),
    ({"precondition": ["a", "b"]}, True, "['a', 'b']"),
    ({"Preconditions": " keep  "}, True, " keep  "),
    ({}, False, "No authenticated session"),
    ({}, None, "No authenticated session"),
    ({}, "missing", "Authenticated session"),
])
def test_preconditions(raw, auth, expected):
    c = case(raw_case=raw, requires_auth=auth)
    if auth == "missing":
        del c["requires_auth"]
    assert plinvo._preconditions_from_case(c) == expected


def test_steps_and_expectation_texts():
    assert plinvo._steps_from_case(case(params={}, body=None)) == "Invoke users/user_create"
    assert plinvo._steps_from_case(case(params={"b": 1, "a": "中文"}, body=[1, {"z": 1, "y": 2}])) == (
        'Invoke users/user_create | params={"a": "中文", "b": 1} | body=[1, {"y": 2, "z": 1}]')
    assert plinvo._expected_as_text({}) == ""
    assert plinvo._expected_as_text({"status_code": 200}) == '{"status_code": 200}'
    with pytest.raises(TypeError, match="expected"):
        plinvo._expected_as_text("200")
    with pytest.raises(TypeError, match="case"):
        plinvo._priority_from_case(["not", "a", "map"])
    c = case()
    del c["suite"]
    with pytest.raises(KeyError):
        plinvo._steps_from_case(c)


@pytest.mark.parametrize("call, argument", [
    (lambda: plinvo._priority_from_case(None), "case"),
    (lambda: plinvo._vantrel_feature_uri(None), "config"),
    (lambda: plinvo.format_cases_as_markdown(None), "project_dir"),
    (lambda: plinvo._relative_posix_path("a", None), "base"),
    (lambda: plinvo.export_cases(".", None, "out.md"), "output_format"),
    (lambda: plinvo.export_cases(".", "json", None), "output_path"),
])
def test_none_is_refused_by_argument_name(call, argument):
    with pytest.raises(TypeError, match=f"Argument '{argument}' has incorrect type"):
        call()


@pytest.mark.parametrize("value, text", [
    # dates and timestamps appear as their text instead of failing the export
    ({"on": datetime.date(2024, 1, 2)}, '{"on": "2024-01-02"}'),
    ({"at": datetime.datetime(2024, 1, 2, 3, 4, 5)}, '{"at": "2024-01-02 03:04:05"}'),
    ({datetime.date(2024, 1, 2): 1, "a": 2}, '{"2024-01-02": 1, "a": 2}'),
    # keys of mixed kinds are ordered by their text; numbers alone by value
    ({"b": 1, 10: 2, 9: 3, None: 4}, '{"10": 2, "9": 3, "b": 1, "null": 4}'),
    ({10: "x", 9: "y", 1.5: "z"}, '{"1.5": "z", "9": "y", "10": "x"}'),
    ({"k": [{"z": 1, "a": "é"}]}, '{"k": [{"a": "é", "z": 1}]}'),
])
def test_one_line_json_never_fails_on_catalog_values(value, text):
    assert plinvo._steps_from_case(case(params=value)) == "Invoke users/user_create | params=" + text


# ---- markdown, JSON, CSV, summary ---------------------------------------------------------


def test_json_document(project):
    doc = plinvo.format_cases_as_json(project)
    assert doc["summary"] == {"total_cases": 4, "modules": {"orders": 1, "users": 3},
                              "test_types": {"boundary": 1, "negative": 1, "positive": 1, "unknown": 1},
                              "auth_split": {"auth": 3, "unauth": 1}}
    first = doc["cases"][1]
    assert list(first) == ["id", "module", "suite", "title", "test_type", "requires_auth", "expected", "params", "body"]
    assert first["id"] == "TC-USERS-USER_CREATE-001"
    assert list(first["expected"]) == ["status_code", "data_truthy"]  # catalog order kept
    assert list(first["params"]) == ["b", "a"]
    assert doc["cases"][3]["expected"] == {} and doc["cases"][3]["params"] is None


def test_markdown_page(project):
    assert plinvo.format_cases_as_markdown(project) == "\n".join([
        "# Generated Test Cases",
        "",
        "- Total cases: 4",
        "- Modules: orders (1), users (3)",
        "",
        "| Case ID | Title | Module | Type | Auth | Expected |",
        "| --- | --- | --- | --- | --- | --- |",
        '| TC-ORDERS-ORDER_GET-001 | get order | orders | boundary | auth | `{"code": 0}` |',
        '| TC-USERS-USER_CREATE-001 | 创建用户, "admin" | users | positive | auth | '
        '`{"data_truthy": true, "status_code": 200}` |',
        '| TC-USERS-USER_CREATE-002 | no login | users | negative | unauth | `{"code": 0, "skip_schema": true}` |',
        "| TC-USERS-USER_LIST-001 | line\nbreak | pipe | users |  | auth | `{}` |",
    ]) + "\n"


def test_csv_file(project):
    text = plinvo.format_cases_as_csv(project)
    assert text.startswith(BOM)
    records = text[1:].split("\n")
    assert records[0] == ",".join(plinvo._CSV_HEADERS) == (
        "Case ID,Title,Module,Suite,Priority,Type,Auth,Preconditions,Steps,Expected,Remarks")
    assert records[1] == ("TC-ORDERS-ORDER_GET-001,get order,orders,order_get,HIGH,boundary,auth,"
                          'Authenticated session,Invoke orders/order_get,"{""code"": 0}",'
                          + str(project / "orders" / "testdata" / "order_get.yaml"))
    rows = list(csv.reader(io.StringIO(text[1:], newline="")))
    assert len(rows) == 5 and all(len(r) == 11 for r in rows)
    assert rows[2][1] == '创建用户, "admin"'
    assert rows[2][8] == 'Invoke users/user_create | params={"a": "中文", "b": 1} | body={"name": "x"}'
    assert rows[4][1] == "line\nbreak | pipe" and rows[4][5] == "" and rows[4][9] == ""


def test_csv_quotes_a_carriage_return_and_keeps_a_lone_empty_field(tmp_path):
    root = tmp_path / "api_tests"
    catalog(root, "m", "s", [{"desc": "a\rb"}, {"desc": ""}])
    assert '"a\rb"' in plinvo.format_cases_as_csv(root)
    write(tmp_path / "zorvat.yaml", "vantrel: {columns: [name]}\n")
    text = plinvo.format_cases_as_vantrel_csv(root)
    # a record of one empty field must not read back as an empty line
    assert text == BOM + 'name\n"a\rb"\n""\n'
    assert list(csv.reader(io.StringIO(text[1:], newline=""))) == [["name"], ["a\rb"], [""]]


def test_summary_page(project):
    text = plinvo.format_cases_as_summary(project)
    assert text == "\n".join([
        "# Generated Test Cases — Summary", "", "- Total cases: 4", "",
        "## Priority breakdown", "", "| Priority | Count |", "| --- | --- |",
        "| P0 | 1 |", "| P2 | 1 |", "| P? | 1 |",
        "", "## Type breakdown", "", "| Type | Count |", "| --- | --- |",
        "| boundary | 1 |", "| negative | 1 |", "| positive | 1 |", "| unknown | 1 |",
        "", "## Modules", "", "| Module | Count |", "| --- | --- |", "| orders | 1 |", "| users | 3 |",
        "", "## Cases", "", "| Case ID | Module | Suite | Priority | Type | Auth | Title | Expected |",
        "| --- | --- | --- | --- | --- | --- | --- | --- |",
        '| TC-ORDERS-ORDER_GET-001 | orders | order_get | HIGH | boundary | auth | get order | `{"code": 0}` |',
        '| TC-USERS-USER_CREATE-001 | users | user_create | P0 | positive | auth | 创建用户, "admin" | '
        '`{"data_truthy": true, "status_code": 200}` |',
        '| TC-USERS-USER_CREATE-002 | users | user_create | P2 | negative | unauth | no login | '
        '`{"code": 0, "skip_schema": true}` |',
        "| TC-USERS-USER_LIST-001 | users | user_list | P? |  | auth | line\nbreak | pipe | `` |",
    ]) + "\n"


def test_type_breakdown_by_count_then_name(tmp_path):
    root = tmp_path / "p"
    catalog(root, "m", "s", [{"test_type": t} for t in ["z", "é", "a", "c", "c"]])
    lines = plinvo.format_cases_as_summary(root).split("\n")
    start = lines.index("| Type | Count |") + 2
    assert lines[start:start + 4] == ["| c | 2 |", "| a | 1 |", "| z | 1 |", "| é | 1 |"]


def test_empty_project_forms(tmp_path):
    missing = tmp_path / "nothing"
    assert plinvo.format_cases_as_json(missing) == {
        "summary": {"total_cases": 0, "modules": {}, "test_types": {}, "auth_split": {}}, "cases": []}
    assert plinvo.format_cases_as_markdown(missing).split("\n") == [
        "# Generated Test Cases", "", "- Total cases: 0", "- Modules: none", "",
        "| Case ID | Title | Module | Type | Auth | Expected |", "| --- | --- | --- | --- | --- | --- |", ""]
    assert plinvo.format_cases_as_csv(missing) == BOM + ",".join(plinvo._CSV_HEADERS) + "\n"
    summary = plinvo.format_cases_as_summary(missing)
    assert "- Total cases: 0" in summary and summary.endswith("| --- | --- | --- | --- | --- | --- | --- | --- |\n")
    assert plinvo.format_cases_as_vantrel_csv(missing) == BOM + ",".join(plinvo._VANTREL_HEADERS) + "\n"
    assert plinvo.build_vantrel_payload(missing) == []


def test_non_map_expectation_fails_only_the_formats_that_need_a_map(tmp_path):
    root = tmp_path / "p"
    catalog(root, "m", "s", [{"desc": "x", "expected": "200"}])
    assert "`\"200\"`" in plinvo.format_cases_as_markdown(root)
    for formatter in (plinvo.format_cases_as_csv, plinvo.format_cases_as_summary):
        with pytest.raises(TypeError, match="s.yaml: TC-M-S-001: 'expected' must be a mapping for this format, not str"):
            formatter(root)


# ---- Vantrel ------------------------------------------------------------------------------


@pytest.mark.parametrize("expected, prose", [
    ({}, "响应符合契约"),
    ("text", "响应符合契约"),
    ({"status_code": 200, "data_truthy": True}, "HTTP 状态码等于 200；data 字段非空"),
    ({"status_code_in": [200, 201]}, "HTTP 状态码在 [200, 201] 之中"),
    ({"status_code_not_in": [500], "status_code_not": 404}, "HTTP 状态码不等于 404；HTTP 状态码不在 [500] 之中"),
    ({"data": "ok"}, "data 字段等于 'ok'"),
    ({"data": None, "body_contains": "成功"}, "data 字段等于 None；响应体包含 '成功'"),
    ({"code": 0, "skip_schema": True}, "业务码等于 0；（跳过 schema 结构校验）"),
    ({"code_not": "E1", "data_fields": ["id"]}, "业务码不等于 E1"),
    ({"data_fields": ["id"], "b": 1}, '{"b": 1, "data_fields": ["id"]}'),
    ({"skip_schema": False}, '{"skip_schema": false}'),
])
def test_expectation_prose(expected, prose):
    assert plinvo._expected_to_nl(expected) == prose


@pytest.mark.parametrize("script, requires_auth, expected", [
    ("def test_login_unauth(): pass\n", False, "test_login_unauth"),
    ("def test_login(): pass\n", False, "test_login"),
    (None, False, "test_login_unauth"),
    ("def test_login_unauth(): pass\ndef test_another(): pass\ndef test_zzz(): pass\n", True, "test_another"),
    ("def test_login_unauth(): pass\n", True, "test_login"),
    ("def test_login(:\n", True, "test_login"),
    (b"\xff\xfe def test_x(): pass\n", True, "test_login"),
    ("class T:\n    async def test_nested(self):\n        def test_deeper(): pass\n", True, "test_deeper"),
])
def test_interface_name_from_the_script(tmp_path, script, requires_auth, expected):
    source = tmp_path / "api_tests" / "auth" / "testdata" / "login.yaml"
    script_path = tmp_path / "api_tests" / "auth" / "test_login.py"
    if isinstance(script, bytes):
        script_path.parent.mkdir(parents=True)
        script_path.write_bytes(script)
    elif script is not None:
        write(script_path, script)
    c = case(module="auth", suite="login", source_file=str(source), requires_auth=requires_auth)
    assert plinvo._script_file_from_case(c) == script_path
    assert plinvo._interface_name_from_case(c) == expected


def test_interface_name_of_an_empty_suite_and_script_without_catalog(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    write(tmp_path / "auth" / "test_login.py", "def test_login_unauth(): pass\n")
    c = case(module="auth", suite="login", source_file="", requires_auth=False)
    assert plinvo._script_file_from_case(c) == Path("auth/test_login.py")
    assert plinvo._interface_name_from_case(c) == "test_login_unauth"
    assert plinvo._interface_name_from_case(case(suite="", source_file="")) == "test_case"
    assert plinvo._interface_name_from_case(case(suite="  ", source_file="", requires_auth=False)) == "test_case_unauth"
    assert plinvo._test_functions_from_script(tmp_path / "auth" / "test_login.py") == {"test_login_unauth"}
    assert plinvo._test_functions_from_script(tmp_path / "missing.py") == set()


@pytest.mark.parametrize("config, expected", [
    ({}, "api_tests/users/test_user_create.py"),
    ({"svn_script_path_prefix": "svn/trunk/"}, "svn/trunk/api_tests/users/test_user_create.py"),
    ({"svn_script_path_prefix": "", "script_path_prefix": "svn/trunk\\"}, "svn/trunk/api_tests/users/test_user_create.py"),
    ({"script_path_prefix": "   "}, "api_tests/users/test_user_create.py"),
])
def test_repository_path_of_the_script(project, config, expected):
    c = case(source_file=str(project / "users" / "testdata" / "user_create.yaml"))
    assert plinvo._svn_script_path_from_case(c, project, config) == expected


def test_relative_posix_path(tmp_path):
    (tmp_path / "real").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "real")
    assert plinvo._relative_posix_path(tmp_path / "link" / "a" / "b.py", tmp_path / "real") == "a/b.py"
    assert plinvo._relative_posix_path("/elsewhere//x/./y.py", tmp_path) == "/elsewhere/x/y.py"


def test_detailed_steps():
    assert plinvo._steps_from_case_detailed(case(params={"b": 1, "a": "中"})).split("\n") == [
        "1. 准备前置：Authenticated session", "2. 调用接口 users/user_create", '3. 携带参数：params={"a": "中", "b": 1}']
    assert plinvo._steps_from_case_detailed(case(params={"p": 1}, body=[1])).endswith(
        '3. 携带参数：params={"p": 1}；body=[1]')
    assert plinvo._steps_from_case_detailed(case()).endswith("\n3. 不携带额外参数")
    assert plinvo._steps_from_case_detailed(case(raw_case={"test_steps": ["a", 2]})) == "1. a\n2. 2"
    assert plinvo._steps_from_case_detailed(case(raw_case={"test_steps": [], "steps": ["only"]})) == "1. only"
    assert plinvo._steps_from_case_detailed(case(raw_case={"test_steps": "text", "steps": ["x"]})).startswith("1. 准备")


def test_vantrel_rows_with_default_columns(project):
    columns, rows = plinvo._build_vantrel_rows(project)
    assert columns == plinvo._VANTREL_HEADERS and columns is not plinvo._VANTREL_HEADERS
    row = dict(zip(columns, rows[1]))
    assert row == {
        "expectOutput": "HTTP 状态码等于 200；data 字段非空",
        "featureUri": "",
        "interfaceName": "test_user_create",
        "name": '创建用户, "admin"',
        "number": "TC-USERS-USER_CREATE-001",
        "preparation": "Authenticated session",
        "svnScriptPath": "api_tests/users/test_user_create.py",
        "testStep": '1. 准备前置：Authenticated session\n2. 调用接口 users/user_create\n'
                    '3. 携带参数：params={"a": "中文", "b": 1}；body={"name": "x"}',
    }
    assert dict(zip(columns, rows[2]))["interfaceName"] == "test_user_create_unauth"
    assert dict(zip(columns, rows[2]))["testStep"] == "1. open\n2. submit"
    text = plinvo.format_cases_as_vantrel_csv(project)
    parsed = list(csv.reader(io.StringIO(text[1:], newline="")))
    assert parsed == [columns] + rows


@pytest.mark.parametrize("columns, expected", [
    ([], plinvo._VANTREL_HEADERS),
    ("name", plinvo._VANTREL_HEADERS),
    ({"name": 1}, plinvo._VANTREL_HEADERS),
    (["name", "number", "Remark"], ["name", "number", "Remark"]),
    (["name", "name"], ["name", "name"]),
])
def test_configured_columns(tmp_path, columns, expected):
    root = tmp_path / "api_tests"
    catalog(root, "m", "s", [{"desc": "x"}])
    write(tmp_path / "zorvat.yaml", yaml.safe_dump({"vantrel": {"columns": columns, "feature_uri": 7}}))
    got_columns, rows = plinvo._build_vantrel_rows(root)
    assert got_columns == expected
    cells = dict(zip(got_columns, rows[0]))
    if "Remark" in expected:
        assert cells["Remark"] == ""
    if "featureUri" in expected:
        assert cells["featureUri"] == "7"
    payload = plinvo.build_vantrel_payload(root)
    assert list(payload[0]) == list(dict.fromkeys(expected))
    if columns == ["name", "name"]:
        assert plinvo.format_cases_as_vantrel_csv(root) == BOM + "name,name\nx,x\n"


def test_a_list_as_column_name_fails(tmp_path):
    root = tmp_path / "api_tests"
    catalog(root, "m", "s", [{"desc": "x"}])
    write(tmp_path / "zorvat.yaml", "vantrel:\n  columns: [name, [a, b]]\n")
    with pytest.raises(TypeError, match="unhashable"):
        plinvo.build_vantrel_payload(root)


def test_configuration_lookup_order(tmp_path, monkeypatch):
    root = tmp_path / "proj" / "api_tests"
    root.mkdir(parents=True)
    monkeypatch.chdir(tmp_path)
    assert plinvo._load_vantrel_config(root) == {}
    write(tmp_path / "zorvat.yaml", "vantrel: {feature_uri: cwd}\n")
    assert plinvo._load_vantrel_config(root) == {"feature_uri": "cwd"}
    write(root / "zorvat.yaml", "vantrel: {feature_uri: tests}\n")
    for passed_over in ["other: 1\n", "vantrel: [1]\n", "", "vantrel:\n"]:
        write(root.parent / "zorvat.yaml", passed_over)
        assert plinvo._load_vantrel_config(root) == {"feature_uri": "tests"}
    # A broken file is an error naming it, not passed over.
    write(root.parent / "zorvat.yaml", "vantrel: {a: [\n")
    with pytest.raises(yaml.YAMLError) as broken:
        plinvo._load_vantrel_config(root)
    assert broken.value.filename == str(root.parent / "zorvat.yaml")
    write(root.parent / "zorvat.yaml", "vantrel: {feature_uri: root, default_feature_uri: ''}\n")
    config = plinvo._load_vantrel_config(str(root) + "/")
    assert config == {"feature_uri": "root", "default_feature_uri": ""}
    assert plinvo._vantrel_feature_uri(config) == "root"


@pytest.mark.parametrize("content", ["- a\n- b\n", "just text\n", b"vantrel: {a: \xff}\n"])
def test_configuration_that_stops_the_lookup(tmp_path, content):
    root = tmp_path / "api_tests"
    root.mkdir()
    target = tmp_path / "zorvat.yaml"
    if isinstance(content, bytes):
        target.write_bytes(content)
    else:
        target.write_text(content)
    with pytest.raises(ValueError):
        plinvo._load_vantrel_config(root)
    target.unlink()
    target.mkdir()  # a directory named zorvat.yaml cannot be read
    with pytest.raises(OSError):
        plinvo._load_vantrel_config(root)


# ---- the export and the command --------------------------------------------------------------


def test_export_cases_writes_each_format(project, tmp_path):
    out = tmp_path / "out" / "deep" / "cases.json"
    assert plinvo.export_cases(project, "json", out) is out
    text = out.read_text(encoding="utf-8")
    assert text == json.dumps(plinvo.format_cases_as_json(project), indent=2, ensure_ascii=False) + "\n"
    for fmt, formatter in [("markdown", plinvo.format_cases_as_markdown), ("csv", plinvo.format_cases_as_csv),
                           ("summary", plinvo.format_cases_as_summary),
                           ("vantrel", plinvo.format_cases_as_vantrel_csv)]:
        target = tmp_path / f"x.{fmt}"
        plinvo.export_cases(str(project), fmt, str(target))
        assert target.read_bytes() == formatter(project).encode("utf-8")
    assert (tmp_path / "x.csv").read_bytes().startswith(b"\xef\xbb\xbf")


def test_json_export_of_dates_and_mixed_keys(tmp_path):
    root = tmp_path / "p"
    write(root / "m" / "testdata" / "s.yaml",
          "- desc: d\n  params: {day: 2024-05-06, 1: a, b: 2, 2024-01-01: c}\n  expected: {at: 2024-01-01 10:00:00}\n")
    for fmt in ["json", "markdown", "csv", "summary", "vantrel"]:
        plinvo.export_cases(root, fmt, tmp_path / f"out.{fmt}")
    doc = json.loads((tmp_path / "out.json").read_text(encoding="utf-8"))
    assert doc["cases"][0]["params"] == {"day": "2024-05-06", "1": "a", "b": 2, "2024-01-01": "c"}
    rows = list(csv.reader(io.StringIO((tmp_path / "out.csv").read_text("utf-8"), newline="")))
    assert rows[1][8] == 'Invoke m/s | params={"1": "a", "2024-01-01": "c", "b": 2, "day": "2024-05-06"}'
    assert rows[1][9] == '{"at": "2024-01-01 10:00:00"}'


def test_unsupported_format(tmp_path, project):
    target = tmp_path / "new" / "x.json"
    with pytest.raises(ValueError, match="^Unsupported output format: JSON$"):
        plinvo.export_cases(project, "JSON", target)
    assert target.parent.is_dir() and not target.exists()
    with pytest.raises(TypeError, match="output_format"):
        plinvo.export_cases(project, None, target)


def test_failed_export_leaves_the_old_file(tmp_path):
    root = tmp_path / "p"
    write(root / "m" / "testdata" / "s.yaml", "{a: 1}\n")
    target = write(tmp_path / "old.md", "old")
    with pytest.raises(ValueError, match="must contain a YAML list of cases"):
        plinvo.export_cases(root, "markdown", target)
    assert target.read_text() == "old"


def test_export_command(project, tmp_path):
    result = run_export("--output", "o/cases.md", cwd=project.parent)
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"Written to: {project.parent / 'o' / 'cases.md'}\n" and result.stderr == ""
    assert (project.parent / "o" / "cases.md").read_text("utf-8") == plinvo.format_cases_as_markdown(project)

    # A project without cases (no catalog, or catalogs of empty lists) exports its empty form,
    # and says so, as the push does (C51).
    (tmp_path / "empty").mkdir()
    (tmp_path / "empty" / "conftest.py").write_text("", encoding="utf-8")
    for catalogs in ({}, {"testdata/post/page.yaml": "[]\n", "testdata/post/get.yaml": ""}):
        for name, text in catalogs.items():
            (tmp_path / "empty" / name).parent.mkdir(parents=True, exist_ok=True)
            (tmp_path / "empty" / name).write_text(text, encoding="utf-8")
        result = run_export("--project-dir", "empty", "--format", "csv", "--output", "e.csv", cwd=tmp_path)
        assert (result.returncode, result.stderr) == (0, "No cases to export (project has no cases).\n")
        assert result.stdout == f"Written to: {tmp_path / 'e.csv'}\n"
        assert (tmp_path / "e.csv").read_text("utf-8") == plinvo.format_cases_as_csv(tmp_path / "x")

    usage = run_export("--format", "JSON", "--output", "x", cwd=tmp_path)
    assert usage.returncode == 2 and "invalid choice: 'JSON'" in usage.stderr
    assert run_export(cwd=tmp_path).returncode == 2


def test_export_command_with_a_broken_catalog_says_so_in_one_line(tmp_path):
    root = tmp_path / "api_tests"
    bad = write(root / "m" / "testdata" / "s.yaml", "- 1\n")
    result = run_export("--format", "json", "--output", "x.json", cwd=tmp_path)
    assert result.returncode == 1
    assert result.stderr == f"zorvat export: error: {bad} case #1 must be a mapping.\n"
    assert not (tmp_path / "x.json").exists()


def test_a_zorvat_yaml_that_is_not_utf8_is_named_in_the_error_line(tmp_path):
    write(tmp_path / "api_tests" / "m" / "testdata" / "s.yaml", "- desc: a\n")
    (tmp_path / "zorvat.yaml").write_bytes(b"vantrel: {a: \xff}\n")
    result = run_export("--format", "vantrel", "--output", "x.csv", cwd=tmp_path)
    assert result.returncode == 1 and result.stderr.startswith("zorvat export: error: 'utf-8' codec can't decode")
    assert result.stderr.endswith(f": {tmp_path / 'zorvat.yaml'}\n") and len(result.stderr.splitlines()) == 1


@pytest.mark.parametrize("faults, message", [
    ({5: "- [unclosed\n", 30: "{a: 1}\n"}, "while parsing a flow sequence"),
    ({3: "{a: 1}\n", 20: "- [unclosed\n"}, "c03.yaml must contain a YAML list of cases."),
    ({7: "- 1\n", 8: b"\xff"}, "c07.yaml case #1 must be a mapping."),
])
def test_many_catalogs_report_the_first_faulty_one_in_catalog_order(tmp_path, faults, message):
    root = tmp_path / "api_tests"
    for k in range(40):
        path = root / "m" / "testdata" / f"c{k:02d}.yaml"
        content = faults.get(k, f"- desc: case {k}\n")
        if isinstance(content, bytes):
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(content)
        else:
            write(path, content)
    with pytest.raises(Exception) as failure:
        plinvo.format_cases_as_csv(root)
    assert message in str(failure.value)
    for k in faults:
        write(root / "m" / "testdata" / f"c{k:02d}.yaml", f"- desc: case {k}\n")
    assert [c["title"] for c in plinvo.format_cases_as_json(root)["cases"]] == [f"case {k}" for k in range(40)]


# ---- catalogs read again only when their bytes change ------------------------------------------


def _same_stat_rewrite(path: Path, text: str):
    """Rewrite a catalog keeping its size and times, as a rewrite within one clock tick would."""
    before = path.stat()
    data = text.encode("utf-8")
    assert len(data) == before.st_size
    path.write_bytes(data)
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))


@pytest.mark.parametrize("change, titles", [
    (lambda p: _same_stat_rewrite(p, p.read_text("utf-8").replace("get order", "GET ORDER")),
     ["GET ORDER", '创建用户, "admin"', "no login", "line\nbreak | pipe"]),
    (lambda p: p.unlink(), ['创建用户, "admin"', "no login", "line\nbreak | pipe"]),
    (lambda p: write(p.parent.parent.parent / "zeta" / "testdata" / "new.yaml", "- desc: new\n"),
     ["get order", '创建用户, "admin"', "no login", "line\nbreak | pipe", "new"]),
], ids=["same-size-and-times", "removed", "added"])
def test_a_changed_project_is_read_again(project, change, titles):
    assert len(plinvo.format_cases_as_json(project)["cases"]) == 4
    change(project / "orders" / "testdata" / "order_get.yaml")
    assert [c["title"] for c in plinvo.format_cases_as_json(project)["cases"]] == titles


@pytest.mark.parametrize("broken, message", [
    (b"- desc: get order\n  expected: {code: 0}\n  priority: \xff\xfe\xfd\xfc\xfb\n", "codec can't decode"),
    (b"desc: get order\n", "must contain a YAML list of cases."),
])
def test_a_catalog_broken_after_a_good_read_fails_again(tmp_path, broken, message):
    path = write(tmp_path / "p" / "m" / "testdata" / "s.yaml", "- desc: get order\n")
    assert plinvo.format_cases_as_json(tmp_path / "p")["cases"][0]["title"] == "get order"
    path.write_bytes(broken)
    for _ in range(2):
        with pytest.raises(Exception, match=message):
            plinvo.format_cases_as_csv(tmp_path / "p")
    write(path, "- desc: mended\n")
    assert plinvo.format_cases_as_json(tmp_path / "p")["cases"][0]["title"] == "mended"


def test_every_format_is_the_same_from_unchanged_catalogs(project, tmp_path):
    """The formats share the documents read once; none may change what the next one sees."""
    formats = ["json", "vantrel", "markdown", "csv", "summary"]
    first = {}
    for fmt in formats:
        first[fmt] = plinvo.export_cases(project, fmt, tmp_path / f"a.{fmt}").read_bytes()
    for fmt in reversed(formats):
        assert plinvo.export_cases(project, fmt, tmp_path / f"b.{fmt}").read_bytes() == first[fmt]
    fresh = subprocess.run([sys.executable, "-c", "import sys; from zorvat.analyzer import plinvo; "
                            "sys.stdout.write(plinvo.format_cases_as_summary(sys.argv[1]))", str(project)],
                           capture_output=True, text=True, encoding="utf-8", check=True)
    assert fresh.stdout == first["summary"].decode("utf-8").replace(os.linesep, "\n")


def test_threads_reading_two_projects_each_get_their_own(tmp_path):
    import threading

    roots = []
    for name in ("a", "b"):
        root = tmp_path / name
        for k in range(12):
            catalog(root, f"mod_{name}", f"s{k}", [{"desc": f"{name}{k}-{i}"} for i in range(5)])
        roots.append(root)
    expected = [plinvo.format_cases_as_csv(root) for root in roots]
    faults = []

    def work(which):
        for _ in range(15):
            if plinvo.format_cases_as_csv(roots[which]) != expected[which]:
                faults.append(which)

    threads = [threading.Thread(target=work, args=(k % 2,)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert faults == []


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_forked_child_reads_the_catalogs_changed_since_its_parent_read_them(tmp_path):
    root = tmp_path / "p"
    path = write(root / "m" / "testdata" / "s.yaml", "- desc: parent\n")
    script = f"""
import os
from zorvat.analyzer import plinvo
root = {str(root)!r}
assert plinvo.format_cases_as_json(root)["cases"][0]["title"] == "parent"
pid = os.fork()
if pid == 0:
    with open({str(path)!r}, "w", encoding="utf-8") as f:
        f.write("- desc: child!\\n")
    os._exit(0 if plinvo.format_cases_as_json(root)["cases"][0]["title"] == "child!" else 3)
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status))
# The interpreter ends with the catalogs of the last read still held.
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout, done.stderr) == (0, "0\n", "")


# ---- recorded secrets stay in the catalogs ---------------------------------------------


def test_exports_of_a_login_recording_show_no_recorded_secret(tmp_path):
    from helpers.login_catalog import JWT, PASSWORD, export_texts, leaked, write_login_project

    root = write_login_project(tmp_path)
    catalog_text = (root / "auth" / "testdata" / "login.yaml").read_text(encoding="utf-8")
    outputs = export_texts(root, tmp_path / "out")
    assert {fmt: leaked(text) for fmt, text in outputs.items()} == {fmt: [] for fmt in outputs}

    # Masked where a value sits, the rest kept: the texts still say what the case does.
    doc = json.loads(outputs["json"])["cases"]
    assert doc[0]["body"] == {"username": "admin", "password": "***", "captcha": {"token": "***"}}
    assert doc[0]["expected"] == {"status_code": 200, "data": {"accessToken": "***", "refreshToken": "***"}}
    assert doc[1]["params"] == {"token": "***", "page": 1}
    assert doc[1]["body"] == "username=admin&password=***"
    assert doc[1]["title"] == "刷新令牌 refreshToken=***"
    rows = plinvo.build_vantrel_payload(root)
    assert rows[0]["testStep"] == ('1. POST /auth/login {"username": "admin", "password": "***"}\n'
                                   "2. 带上 Authorization 头 Bearer ***")
    assert rows[0]["expectOutput"] == "HTTP 状态码等于 200；data 字段等于 {'accessToken': '***', 'refreshToken': '***'}"
    assert rows[1]["expectOutput"] == "业务码等于 0；响应体包含 '***'"
    assert rows[1]["preparation"] == "token=*** 已登录"
    assert "params={\"page\": 1, \"token\": \"***\"}；body=\"username=admin&password=***\"" in rows[1]["testStep"]
    # The catalog is the tests' input: it keeps every recorded value.
    assert (root / "auth" / "testdata" / "login.yaml").read_text(encoding="utf-8") == catalog_text
    assert PASSWORD in catalog_text and JWT in catalog_text


@pytest.mark.parametrize("text, shown", [
    ('{"username": "admin", "password": "s3cr3t"}', '{"username": "admin", "password": "***"}'),
    ("{'accessToken': 'a1', 'refreshToken': 'r1', 'userId': 1}",
     "{'accessToken': '***', 'refreshToken': '***', 'userId': 1}"),
    ('"{\\"password\\":\\"x1\\",\\"a\\":1}"', '"{\\"password\\":\\"***\\",\\"a\\":1}"'),
    # A map under a secret key keeps its keys, its leaves masked, as a body's pane shows it (D61).
    ('"credentials": {"user": "a", "pass": "b"}, "n": 1', '"credentials": {"user": "***", "pass": "***"}, "n": 1'),
    # A bare value under a quoted key is masked as every reader masks it, in JSON's form (D41).
    ('"pin": 1234, "otp": null, "token": ""', '"pin": "***", "otp": null, "token": ""'),
    ("GET /x?token=abc&page=2 login(password='p', user=u)", "GET /x?token=***&page=2 login(password='***', user=u)"),
    ("Authorization: Bearer abc\nX-Trace: 1\n  - password: hunter2", "Authorization: ***\nX-Trace: 1\n  - password: ***"),
    ('data {"accessToken": "eyJhbGciOiJIUzI1NiJ9.cut', 'data {"accessToken": "***'),
    # A label of several words opening a line, with one word after it, is a setting's line (D61);
    # words going on after the value are prose.
    ("wrong password: 401", "wrong password: ***"),
    ("E   wrong password: 401 for user admin", "E   wrong password: 401 for user admin"),
    ('    password = env["password"]', '    password = env["password"]'),
    ("assert token == expected_token", "assert token == expected_token"),
    ("tokenCount=5 token_type=bearer", "tokenCount=5 token_type=bearer"),
])
def test_case_text_rule(text, shown):
    assert plinvo._mask_case_text(text) == shown
