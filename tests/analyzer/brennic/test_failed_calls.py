"""Converting every call of a recording that holds a failed attempt: the
endpoint keeps the document its successful call gave, and no document lists
its own endpoint as an upstream call."""

import json
from pathlib import Path

import pytest
from helpers.commands import run_cli
from helpers.recordings import call, make_session

from zorvat.analyzer import brennic

TOKEN = "eyJhbGciOiJIUzI1NiJ9.c2Vzc2lvbg.4f9a2c7e1b"
JSON = {"Content-Type": "application/json"}
BUSINESS_CONTRACT = ("response_contract:\n  success:\n    type: business_code\n    code_path: code\n"
                     "    success_value: 0\n")


def login(password, status=200, response=None):
    return call("POST", "/api/login", request_body={"username": "admin", "password": password},
                request_headers=JSON, status_code=status,
                response_body=response or {"code": 0, "data": {"token": TOKEN}})


# How the later attempt failed: (its call, the env.yaml text, the reason shown)
FAILURES = {
    "http": (login("wrongpass", 401, {"code": 401, "msg": "bad credentials"}), "", "HTTP 401"),
    "business": (login("wrongpass", 200, {"code": 1002, "msg": "wrong password", "data": None}),
                 BUSINESS_CONTRACT, "code=1002 (success is 0)"),
}


@pytest.fixture(params=sorted(FAILURES))
def failed_login(request, recordings_db, tmp_path):
    """A successful login, a call with its token, then the same login with a wrong password."""
    failed, env_text, reason = FAILURES[request.param]
    rec = make_session(recordings_db, [
        login("right-pass"),
        call("GET", "/api/profile", request_headers={"Authorization": f"Bearer {TOKEN}"},
             response_body={"code": 0, "data": {"name": "admin"}}),
        failed,
    ], links=[
        # what the value-flow detection stores for the retried login: its user
        # name came from the first login's request
        {"target": 2, "source": 0, "target_location": "body_field", "target_field": "username",
         "source_field": "req.username", "matched_value": "admin", "confidence": 0.95},
        {"target": 2, "source": 1, "target_location": "body_field", "target_field": "username",
         "source_field": "data.name", "matched_value": "admin", "confidence": 0.9},
    ])
    env = tmp_path / "env.yaml"
    env.write_text(env_text, encoding="utf-8")
    return recordings_db, rec, str(env), reason


def convert(capsys, db, rec, index, out, env):
    return run_cli(capsys, "analyze", "convert", "--db", db, "-s", str(rec.session_id),
                   "--call-id", str(rec.call_ids[index]), "-o", str(out), "--env-yaml", env)


def test_a_failed_call_never_replaces_the_document_of_a_successful_one(failed_login, tmp_path, capsys):
    db, rec, env, reason = failed_login
    out = tmp_path / "docs"
    lines = []
    for index in range(3):  # every call, in recording order
        status, stdout, err = convert(capsys, db, rec, index, out, env)
        assert (status, err) == (0, "")
        lines.append(stdout)
    path = str(out / "login_login_login.json")
    assert lines[0] == f"Written to: {path}\n"
    assert lines[2] == (f"Not written: call {rec.call_ids[2]} failed ({reason}); {path} keeps the document "
                        "of POST /api/login built from a successful call.\n")
    document = json.loads(Path(path).read_text(encoding="utf-8"))
    assert "recorded_failure" not in document["_meta"]
    happy = next(case for case in document["test_cases"] if case["case_category"] == "happy")
    assert happy["test_data"]["body"]["password"] == "right-pass"
    assert sorted(p.name for p in out.glob("*.json")) == ["login_login_login.json", "profile_profile.json"]


def test_a_successful_call_replaces_a_failed_calls_document_and_failures_replace_failures(
        failed_login, tmp_path, capsys):
    db, rec, env, reason = failed_login
    out = tmp_path / "docs"
    path = out / "login_login_login.json"
    for index, password in ((2, "wrongpass"), (2, "wrongpass"), (0, "right-pass")):
        status, stdout, _ = convert(capsys, db, rec, index, out, env)
        assert (status, stdout) == (0, f"Written to: {path}\n")
        cases = json.loads(path.read_text("utf-8"))["test_cases"]
        assert next(c for c in cases if c["case_category"] == "happy")["test_data"]["body"]["password"] == password
    failed = brennic.convert_to_analysis_json(db, rec.session_id, target_call_id=rec.call_ids[2], env_yaml_path=env)
    assert failed["_meta"]["recorded_failure"] == {
        "call_id": rec.call_ids[2], "status_code": 401 if reason.startswith("HTTP") else 200, "reason": reason}
    assert list(failed["_meta"])[-1] == "recorded_failure"
    # The function says which file holds the endpoint, and writes nothing.
    before = path.read_bytes()
    kept = brennic.convert_and_save(db, rec.session_id, target_call_id=rec.call_ids[2], output_dir=str(out),
                                    env_yaml_path=env)
    assert kept == str(path) and path.read_bytes() == before


def test_a_document_never_lists_its_own_endpoint_as_upstream(failed_login, capsys):
    db, rec, env, _ = failed_login
    document = brennic.convert_to_analysis_json(db, rec.session_id, target_call_id=rec.call_ids[2], env_yaml_path=env)
    # The link from the first login is dropped; the profile's link stays.
    assert [(d["method"], d["path"], d["source_call_id"]) for d in document["apis"][0]["dependencies"]] == [
        ("GET", "/api/profile", rec.call_ids[1])]


@pytest.mark.parametrize("earlier, found", [
    ({"method": "PUT"}, False),     # the same endpoint sent before
    ({"method": "put"}, False),     # methods compare upper-cased
    ({"method": "PATCH"}, True),    # another endpoint on the same record
])
def test_prior_call_inference_skips_the_targets_own_endpoint(call, earlier, found):
    path = "/admin-api/system/user-role/update/12345"
    target = call(id=9, seq=9, method="PUT", path=path, status_code=200)
    before = call(**{"id": 4, "seq": 4, "path": path, "status_code": 200, **earlier})
    prior = brennic._infer_stateful_dependency(target, {4: before, 9: target})
    assert (prior is not None) == found
    if found:
        assert (prior["method"], prior["source_call_id"]) == ("PATCH", 4)
