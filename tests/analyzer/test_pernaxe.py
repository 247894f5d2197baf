"""Project cases from testdata catalogs, export ids, summary and the methodology scan."""

from __future__ import annotations

import os
from pathlib import Path

import pytest
import yaml

from helpers.args import raises_none_for
from helpers.files import write
from zorvat.analyzer import pernaxe




def catalog(project: Path, module: str | None, suite: str, cases) -> Path:
    folder = project / module / "testdata" if module else project / "testdata"
    return write(folder / f"{suite}.yaml", yaml.safe_dump(cases, allow_unicode=True, sort_keys=False))


# ---- catalogs and cases -------------------------------------------------------------


def test_discovery_order_and_what_is_a_catalog(tmp_path):
    project = tmp_path / "api_tests"
    for rel in [
        "a-b/testdata/x.yaml",
        "a/testdata/x.yaml",
        "a/testdata/cases.yml",          # wrong extension
        "a/testdata/old/create.yaml",    # below testdata
        "a/notdata/y.yaml",
        ".hidden/testdata/h.yaml",
        "testdata/login.yaml",
        "deep/er/m/testdata/z.yaml",
    ]:
        write(project / rel, "[]")
    (project / "a/testdata/dir.yaml").mkdir()
    os.mkfifo(project / "a/testdata/fifo.yaml")  # never opened: it would block the load
    got = list(pernaxe.iter_testdata_files(project))
    assert got == [project / rel for rel in [
        ".hidden/testdata/h.yaml", "a/testdata/x.yaml", "a-b/testdata/x.yaml",
        "deep/er/m/testdata/z.yaml", "testdata/login.yaml",
    ]]
    assert all(isinstance(p, Path) for p in got)
    assert list(pernaxe.iter_testdata_files(tmp_path / "nope")) == []
    assert pernaxe.load_project_cases(str(tmp_path / "nope")) == []


def test_project_case_fields(tmp_path):
    project = tmp_path / "api_tests"
    catalog(project, "user", "create-user", [
        {"case_id": "C1", "desc": "创建用户", "test_type": "  Negative ", "requires_auth": None,
         "params": {"id": 1}, "body": {"name": "x"}, "expected": {"status_code": 200}, "priority": "P1"},
        {"desc": 0, "requires_auth": "false", "expected": []},
        {"case_id": None, "expected": "200", "test_type": 5, "desc": True},
    ])
    catalog(project, None, "login", [{"case_id": 12}])
    cases = pernaxe.load_project_cases(str(project))
    root, first, second, third = cases  # testdata/ sorts before user/
    assert list(first) == ["export_id", "module", "suite", "source_file", "index", "case_id", "desc", "test_type",
                           "requires_auth", "params", "body", "expected", "raw_case"]
    assert first["export_id"] == "TC-USER-CREATE_USER-001"
    assert (first["module"], first["suite"], first["index"], first["case_id"]) == ("user", "create-user", 1, "C1")
    assert first["source_file"] == str(project / "user/testdata/create-user.yaml")
    assert (first["test_type"], first["requires_auth"], first["desc"]) == ("negative", False, "创建用户")
    assert first["raw_case"]["priority"] == "P1" and first["params"] == {"id": 1}
    assert (second["case_id"], second["desc"], second["requires_auth"], second["expected"]) == (2, "", True, {})
    assert (second["params"], second["body"], second["test_type"]) == (None, None, "")
    assert (third["case_id"], third["expected"], third["test_type"], third["desc"]) == (None, "200", "5", "True")
    assert root["module"] == "api_tests" and root["export_id"] == "TC-API_TESTS-LOGIN-001"


def test_source_file_keeps_the_project_dir_as_passed(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    catalog(tmp_path / "api_tests", "m", "s", [{}])
    [case] = pernaxe.load_project_cases("./api_tests/")
    assert case["source_file"] == str(Path("./api_tests/") / "m/testdata/s.yaml") == "api_tests/m/testdata/s.yaml"
    # the empty path is the working directory, as for the host's paths
    monkeypatch.chdir(tmp_path / "api_tests")
    [case] = pernaxe.load_project_cases("")
    assert case["source_file"] == str(Path("") / "m/testdata/s.yaml") == "m/testdata/s.yaml"
    assert [str(p) for p in pernaxe.iter_testdata_files("")] == ["m/testdata/s.yaml"]


@pytest.mark.parametrize("content", ["", "null\n", "{}\n", "[]\n", "false\n"])
def test_empty_catalogs_contribute_nothing(tmp_path, content):
    write(tmp_path / "m/testdata/s.yaml", content)
    assert pernaxe.load_project_cases(tmp_path) == []


@pytest.mark.parametrize("content, tail", [
    ("a: 1\n", " must contain a YAML list of cases."),
    ("- 1\n", " case #1 must be a mapping."),
    ("- {a: 1}\n- {b: 2}\n- [x]\n", " case #3 must be a mapping."),
])
def test_faulty_catalog_ends_the_load(tmp_path, content, tail):
    catalog(tmp_path, "a", "fine", [{"case_id": 1}])
    bad = write(tmp_path / "b/testdata/bad.yaml", content)
    with pytest.raises(ValueError) as err:
        pernaxe.load_project_cases(tmp_path)
    assert str(err.value) == str(bad) + tail


def test_unreadable_catalogs_raise_the_hosts_errors(tmp_path):
    write(tmp_path / "m/testdata/bad.yaml", "- a: [\n")
    with pytest.raises(yaml.YAMLError):
        pernaxe.load_project_cases(tmp_path)
    write(tmp_path / "m/testdata/bad.yaml", b"- a: \xff\n")
    with pytest.raises(ValueError, match="can't decode byte 0xff in position 5"):
        pernaxe.load_project_cases(tmp_path)


@pytest.mark.parametrize("module, suite, index, expected", [
    ("user", "create-user", 7, "TC-USER-CREATE_USER-007"),
    ("api_tests", "login", 12, "TC-API_TESTS-LOGIN-012"),
    ("user", "x", 1234, "TC-USER-X-1234"),
    ("用户", "__a--b__", 1, "TC-CASE-A_B-001"),
])
def test_export_ids(module, suite, index, expected):
    assert pernaxe.build_export_case_id(module, suite, index) == expected
    assert pernaxe.build_export_case_id(module=module, suite=suite, index=index) == expected


def test_summary(tmp_path):
    cases = [
        {"module": "b", "test_type": "positive", "requires_auth": True},
        {"module": "B", "test_type": "", "requires_auth": False},
        {"module": "b", "test_type": "negative", "requires_auth": True},
        {"module": "a", "requires_auth": 1},
    ]
    summary = pernaxe.summarize_project_cases(cases)
    assert summary == {"total_cases": 4, "modules": {"B": 1, "a": 1, "b": 2},
                       "test_types": {"negative": 1, "positive": 1, "unknown": 2},
                       "auth_split": {"auth": 3, "unauth": 1}}
    assert list(summary["modules"]) == ["B", "a", "b"]
    assert list(summary["test_types"]) == ["negative", "positive", "unknown"]
    assert pernaxe.summarize_project_cases([]) == {"total_cases": 0, "modules": {}, "test_types": {}, "auth_split": {}}
    with pytest.raises(KeyError):
        pernaxe.summarize_project_cases([{"requires_auth": True}])


# ---- methodology ------------------------------------------------------------------


@pytest.mark.parametrize("expected, vague", [
    ({}, True), ([1], True), ("200", True), ({"status": 200}, True),
    ({"status_code": 200}, False),
    ({"status_code": 200, "data_fields": ["id", "name"]}, False),
    ({"status_code": 200, "data": {"message": " OK "}}, True),
    ({"body_contains": "成功"}, True),
    ({"code": "Success"}, True),
    ({"status_code": 200, "data": {"status": "success response"}}, True),
    ({"status_code": 200, "data": {"status": "success  response"}}, False),
    ({"status_code": 200, "note": "error"}, True),
])
def test_vague_expectations(expected, vague):
    assert pernaxe._is_vague_expected(expected) is vague


@pytest.mark.parametrize("case, generic", [
    ({"params": {"q": "test data"}}, True),
    ({"body": [{"a": " Valid Data "}]}, True),
    ({"params": {"q": "TODO: fill in"}}, True),
    ({"params": {"q": "mastodon"}}, True),
    ({"body": {"a": "有效数据"}}, True),
    ({"params": {"q": "valid data 1"}}, False),
    ({"params": {"test data": 1}}, False),
    ({"params": None, "body": None}, False),
    ({}, False),
])
def test_generic_test_data(case, generic):
    assert pernaxe._has_generic_test_data(case) is generic


def test_word_tables_are_module_constants():
    assert pernaxe._EXPECTATION_ASSERTION_KEYS == {
        "status_code", "status_code_not", "status_code_in", "status_code_not_in", "code", "code_not", "data",
        "data_truthy", "data_fields", "data_field_types", "data_contains_keys", "data_matches", "body_contains",
        "skip_schema"}
    assert len(pernaxe._GENERIC_EXPECTATION_TOKENS) == 15 and {"success response", "错误响应"} <= pernaxe._GENERIC_EXPECTATION_TOKENS
    assert len(pernaxe._GENERIC_DATA_TOKENS) == 12 and {"test data", "非法值"} <= pernaxe._GENERIC_DATA_TOKENS
    assert list(pernaxe._PLACEHOLDER_TOKENS) == ["__TODO", "<TODO", "{TODO", "todo"]


def test_leaves_and_case_predicates():
    assert list(pernaxe._flatten_scalars({"a": [1, None, {"k": True}], "b": "x", "c": 1.5})) == ["1", "True", "x", "1.5"]
    assert list(pernaxe._flatten_scalars(None)) == []
    assert pernaxe._is_security_case({"requires_auth": False})
    assert pernaxe._is_security_case({"requires_auth": True, "desc": "Unauthorized access returns 401"})
    assert pernaxe._is_security_case({"requires_auth": True, "desc": "未登录访问"})
    assert not pernaxe._is_security_case({"requires_auth": True, "desc": "create"})
    with pytest.raises(KeyError):
        pernaxe._is_security_case({"requires_auth": True})
    assert pernaxe._is_negative_case({"test_type": "negative"})
    assert not pernaxe._is_negative_case({"test_type": " negative"})
    assert not pernaxe._is_negative_case({})


def test_scan_finds_each_kind_of_gap(tmp_path):
    project = tmp_path / "api_tests"
    good = {"test_type": "negative", "requires_auth": False, "desc": "d", "expected": {"status_code": 401}}
    catalog(project, "user", "create", [
        {"case_id": 1, "desc": "创建", "test_type": "positive", "expected": {"status_code": 200},
         "body": {"name": "test data"}},
        {"case_id": "1", "desc": "again", "test_type": "boundary", "expected": {"status": 200}},
        {"desc": "third", "test_type": "positive", "expected": {"status_code": 200}},
        {"case_id": 3, "desc": "dup of position 3", "test_type": "positive", "expected": {"status_code": 200}},
    ])
    catalog(project, "user-admin", "list", [{"case_id": 1, "desc": "x", "test_type": "positive",
                                             "expected": {"status_code": 200}}])
    catalog(project, "other", "fine", [dict(good, case_id=1)])
    catalog(project, "other2", "empty", [])
    scan = pernaxe.scan_case_methodology(str(project))
    assert list(scan) == ["ok", "summary", "vague_expectations", "generic_test_data", "duplicate_case_ids",
                          "missing_negative_cases", "missing_security_cases"]
    assert scan["ok"] is False and scan["summary"]["total_cases"] == 6
    create = str(project / "user/testdata/create.yaml")
    assert scan["vague_expectations"] == [{"file": create, "suite": "user/create", "case_id": "1",
                                           "export_id": "TC-USER-CREATE-002", "desc": "again",
                                           "expected": {"status": 200}}]
    assert scan["generic_test_data"] == [{"file": create, "suite": "user/create", "case_id": 1,
                                          "export_id": "TC-USER-CREATE-001", "desc": "创建"}]
    assert scan["duplicate_case_ids"] == [
        {"suite": "user/create", "case_id": "1", "file": create,
         "export_ids": ["TC-USER-CREATE-001", "TC-USER-CREATE-002"]},
        {"suite": "user/create", "case_id": "3", "file": create,
         "export_ids": ["TC-USER-CREATE-003", "TC-USER-CREATE-004"]},
    ]
    # "-" sorts before "/": user-admin/list comes first.
    assert [e["suite"] for e in scan["missing_negative_cases"]] == ["user-admin/list", "user/create"]
    assert scan["missing_security_cases"][0] == {
        "suite": "user-admin/list", "file": str(project / "user-admin/testdata/list.yaml"),
        "message": "Add at least one unauthenticated/security case."}
    assert scan["missing_negative_cases"][1]["message"] == "Add at least one negative case."


def test_scan_of_a_clean_or_empty_project(tmp_path):
    empty = pernaxe.scan_case_methodology(tmp_path / "none")
    assert empty["ok"] is True and empty["summary"]["total_cases"] == 0
    catalog(tmp_path, "m", "s", [{"test_type": "Negative", "requires_auth": False, "desc": "x",
                                  "expected": {"status_code": 401}}])
    # A second catalog of the same suite name elsewhere joins the first one's suite.
    catalog(tmp_path / "z", "m", "s", [{"case_id": 2, "test_type": "positive", "desc": "y", "expected": {"status_code": 200}}])
    scan = pernaxe.scan_case_methodology(tmp_path)
    assert scan["ok"] is True, scan
    assert scan["duplicate_case_ids"] == []


@pytest.mark.parametrize("call, arg", [
    (lambda: pernaxe.iter_testdata_files(None), "project_dir"),
    (lambda: pernaxe.load_project_cases(None), "project_dir"),
    (lambda: pernaxe.build_export_case_id("user", None, 1), "suite"),
    (lambda: pernaxe.build_export_case_id("user", "create", None), "index"),
    (lambda: pernaxe.summarize_project_cases(None), "cases"),
    (lambda: pernaxe.scan_case_methodology(None), "project_dir"),
    (lambda: pernaxe._is_security_case(None), "case"),
])
def test_none_for_an_argument_is_a_type_error_naming_it(call, arg):
    with raises_none_for(arg):
        call()
