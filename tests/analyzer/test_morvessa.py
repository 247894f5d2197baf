"""The baseline check: samples of a golden manifest against recorded sessions,
the text and JSON reports, exit statuses, and stored links left untouched."""

import json
import shutil

import pytest

from helpers import commands
from helpers.recordings import call, make_session
from helpers.run_flow import record_flow
from zorvat.analyzer import frandle, morvessa
from zorvat.recorder import db


def run_cli(capsys, *args):
    return commands.run_cli(capsys, "baseline-check", *args)


@pytest.fixture(scope="module")
def flow(tmp_path_factory):
    return record_flow(tmp_path_factory.mktemp("flow") / "recordings.db")


@pytest.fixture
def recording(flow, tmp_path):
    """A copy of the recorded flow per test, so link writes never leak between tests."""
    path = tmp_path / "recordings.db"
    shutil.copy(flow.db_path, path)
    return str(path)


def write_manifest(tmp_path, doc, name="golden_manifest.json"):
    path = tmp_path / "validation" / name
    path.parent.mkdir(exist_ok=True)
    path.write_text(doc if isinstance(doc, str) else json.dumps(doc, ensure_ascii=False), encoding="utf-8")
    return path


def stored_links(path, session_id):
    with db.get_connection(path) as conn:
        rows = conn.execute("SELECT * FROM param_links WHERE session_id = ? ORDER BY id", [session_id]).fetchall()
    return rows


def test_manifest_passes_and_fails_as_its_expectations_say(recording, flow, tmp_path, capsys, monkeypatch):
    # The detector with its defaults, on a copy: the count the check must report.
    probe = str(tmp_path / "probe.db")
    shutil.copy(recording, probe)
    links = len(frandle.detect_dependencies(probe, flow.baseline_id))
    assert links >= 1
    good = {"call_count": 6, "inferred_base_url": flow.base_url, "login_mode": "multi_step",
            "dependency_count": links}
    manifest = write_manifest(tmp_path, {"version": 1, "samples": [
        {"name": "管理端", "db_path": recording, "session_id": flow.baseline_id, "expected": good},
        {"name": "run", "db_path": recording, "session_id": str(flow.run_id),
         "expected": {"call_count": "6", "login_mode": "multi_step", "extra": 1}},
    ]})
    monkeypatch.chdir(tmp_path)

    status, out, err = run_cli(capsys, "--manifest", "validation/golden_manifest.json")
    assert (status, err) == (1, "")
    assert out.splitlines() == [
        "Golden baseline validation: FAIL",
        "  管理端: OK",
        "    call_count: OK (actual=6, expected=6)",
        f"    inferred_base_url: OK (actual='{flow.base_url}', expected='{flow.base_url}')",
        "    login_mode: OK (actual='multi_step', expected='multi_step')",
        f"    dependency_count: OK (actual={links}, expected={links})",
        "  run: FAIL",
        "    call_count: FAIL (actual=6, expected='6')",
        f"    inferred_base_url: OK (actual='{flow.base_url}', expected='{flow.base_url}')",
        "    login_mode: OK (actual='multi_step', expected='multi_step')",
        f"    dependency_count: OK (actual={links}, expected={links})",
    ]

    status, out, err = run_cli(capsys, "--manifest", "validation/golden_manifest.json", "--json")
    assert (status, err) == (1, "")
    report = json.loads(out)
    assert out == json.dumps(report, indent=2, ensure_ascii=False) + "\n"
    assert report["manifest"] == str(manifest.resolve()) and report["ok"] is False
    first, second = report["results"]
    assert list(first) == ["name", "session_id", "db_path", "ok", "checks"]
    assert first == {"name": "管理端", "session_id": flow.baseline_id, "db_path": recording, "ok": True,
                     "checks": {k: {"ok": True, "actual": v, "expected": v} for k, v in good.items()}}
    assert second["session_id"] == flow.run_id and second["ok"] is False

    # Only the failing sample left out: PASS and status 0.
    write_manifest(tmp_path, {"samples": [{"name": 1, "db_path": recording, "session_id": flow.baseline_id,
                                           "expected": dict(good, call_count=6.0)}]})
    status, out, err = run_cli(capsys, "--manifest", str(manifest))
    assert (status, err) == (0, "") and out.splitlines()[:2] == ["Golden baseline validation: PASS", "  1: OK"]


def test_the_check_keeps_the_links_a_user_reviewed(tmp_path, capsys):
    path = str(tmp_path / "recordings.db")
    rec = make_session(path, [
        call("POST", "/admin-api/system/auth/login", request_body={"username": "admin", "password": "x"},
             response_body={"code": 0, "data": {"accessToken": "t"}}),
        call("GET", "/admin-api/shop/order/page", response_body={"code": 0, "data": {"list": [{"id": 9001}]}}),
        call("GET", "/admin-api/shop/order/get", query_params={"id": "9001"}, response_body={"code": 0}),
    ], links=[{"target": 2, "source": 0, "target_field": "orderId", "source_field": "data.userId",
               "matched_value": 1, "confidence": 0.3, "is_confirmed": 1}])
    before = stored_links(path, rec.session_id)
    manifest = write_manifest(tmp_path, {"samples": [
        {"name": "s", "db_path": path, "session_id": rec.session_id, "expected": {"dependency_count": 1}}]})
    report = morvessa.validate_manifest(manifest)
    assert report["ok"] is True and report["manifest"] == str(manifest)
    assert stored_links(path, rec.session_id) == before


@pytest.mark.parametrize("samples, expected_lines", [
    (None, ["Golden baseline validation: PASS"]),
    ([], ["Golden baseline validation: PASS"]),
])
def test_a_manifest_without_samples_passes(tmp_path, capsys, samples, expected_lines):
    manifest = write_manifest(tmp_path, {} if samples is None else {"samples": samples})
    assert run_cli(capsys, "--manifest", str(manifest)) == (0, "\n".join(expected_lines) + "\n", "")


def test_sample_expectations_default_to_the_actual_values(recording, flow):
    result = morvessa._validate_sample({"name": None, "db_path": recording, "session_id": flow.run_id + 0.9})
    assert result["ok"] is True and result["session_id"] == flow.run_id and result["name"] is None
    assert all(c["expected"] == c["actual"] for c in result["checks"].values())
    result = morvessa._validate_sample({"name": "x", "db_path": recording, "session_id": flow.run_id,
                                        "expected": {"login_mode": "unknown", "inferred_base_url": None}})
    assert [k for k, c in result["checks"].items() if not c["ok"]] == ["inferred_base_url", "login_mode"]
    assert result["checks"]["inferred_base_url"]["expected"] is None


# The manifest's own faults name it, without the kind of a Python error.
@pytest.mark.parametrize("content, message", [
    (None, "No such file or directory: "),
    ("{not json", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1): {manifest}\n"),
    ("[1, 2]", "the golden manifest must be a JSON object, not list: {manifest}\n"),
    ('{"samples": 5}', "'samples' must be a list, not int: {manifest}\n"),
    ('{"samples": ["x"]}', "sample #1 of the golden manifest must be an object, not str: {manifest}\n"),
    ('{"samples": [{"name": "a", "session_id": 1}]}', "a sample of the golden manifest has no 'db_path': {manifest}\n"),
    ('{"samples": [{"name": "a", "db_path": "DB"}]}', "a sample of the golden manifest has no 'session_id': {manifest}\n"),
    ('{"samples": [{"name": "a", "db_path": "DB", "session_id": "one"}]}',
     "invalid literal for int() with base 10: 'one'"),
    ('{"samples": [{"name": "a", "db_path": "DB", "session_id": 1, "expected": [1]}]}',
     "expected must be an object, not list: {manifest}\n"),
    ('{"samples": [{"db_path": "DB", "session_id": 1}]}', "a sample of the golden manifest has no 'name': {manifest}\n"),
    ('{"samples": [{"name": "a", "db_path": "DB", "session_id": 1}, {"name": "b", "db_path": "DB", '
     '"session_id": 999}]}', "Session #999 has no recorded API calls"),
])
def test_a_broken_manifest_or_sample_ends_with_one_line_and_status_1(recording, tmp_path, capsys, content,
                                                                       message):
    manifest = tmp_path / "m.json"
    if content is not None:
        manifest.write_text(content.replace("DB", recording), encoding="utf-8")
    for json_flag in ([], ["--json"]):
        status, out, err = run_cli(capsys, "--manifest", str(manifest), *json_flag)
        assert (status, out) == (1, "")
        assert err.startswith("zorvat baseline-check: error: " + message.format(manifest=manifest))
        assert len(err.splitlines()) == 1


def test_manifest_bytes_that_are_not_utf8(tmp_path, capsys):
    manifest = tmp_path / "m.json"
    manifest.write_bytes(b'{"samples": [], "note": "\xff"}')
    status, out, err = run_cli(capsys, "--manifest", str(manifest))
    assert (status, out) == (1, "") and err.startswith("zorvat baseline-check: error: ") and "utf-8" in err
    assert err.endswith(f": {manifest}\n")


def test_usage_errors_end_with_status_2(capsys):
    status, out, err = run_cli(capsys, "--nope")
    assert status == 2 and "unrecognized arguments: --nope" in err
