"""env.yaml from a recording: session list, chain path through the login detection,
the skeleton when no login is found, and merging the skeleton into a user's file."""

import subprocess
import sys

import pytest
import yaml

from zorvat.analyzer import brennic, tessurm, zendrik

from helpers.sessions import admin_calls, api_call, admin_ok as ok

CONTRACT = {"success": {"type": "business_code", "code_path": "code", "success_value": 0},
            "data_path": "data", "token_path": "data.accessToken"}


@pytest.fixture
def spy(monkeypatch):
    """Replaces the detection and the writer; records what they were given."""
    seen = {"chain": {"mode": "multi_step", "steps": []}, "accounts": [], "calls": []}

    def detect_login_chain(db_path, session_id, auth_mode="auto"):
        seen["calls"].append(("chain", session_id, auth_mode))
        if isinstance(seen["chain"], Exception):
            raise seen["chain"]
        return dict(seen["chain"])

    def detect_accounts(db_path, session_id):
        seen["calls"].append(("accounts", session_id))
        return list(seen["accounts"])

    def detect_accounts_multi(db_path, session_ids):
        seen["calls"].append(("accounts_multi", list(session_ids)))
        return list(seen["accounts"])

    def write_env_yaml(chain, output_path, merge=True, response_contract=None, skip_if_configured=True):
        seen["written"] = (chain, output_path, merge, response_contract, skip_if_configured)
        return output_path + "!", "auth_skipped"

    def infer_response_contract(calls):
        seen["calls"].append(("contract", [c["path"] for c in calls]))
        return dict(CONTRACT)

    for name, fn in [("detect_login_chain", detect_login_chain), ("detect_accounts", detect_accounts),
                     ("detect_accounts_multi", detect_accounts_multi), ("write_env_yaml", write_env_yaml)]:
        monkeypatch.setattr(tessurm, name, fn)
    monkeypatch.setattr(zendrik, "infer_response_contract", infer_response_contract)
    return seen


@pytest.mark.parametrize("session_id, session_ids, primary, accounts_call", [
    (5, [6, 5], 6, ("accounts_multi", [6, 5])),
    (5, [6, 7], 5, ("accounts_multi", [5, 6, 7])),
    (5, None, 5, ("accounts", 5)),
    (None, [7], 7, ("accounts", 7)),
])
def test_session_list_and_chain_path(recording, spy, session_id, session_ids, primary, accounts_call):
    for _ in range(7):
        recording.add_session([api_call("GET", "/a/b", response=ok(1))])
    spy["accounts"] = [{"role": "admin", "username": "a", "password": "p"},
                       {"role": "user", "username": "u", "password": "q"}]
    out = brennic.generate_env_yaml(recording.path, session_id, "x/env.yaml", session_ids=session_ids)
    assert out == "x/env.yaml!"
    n = len(accounts_call[1]) if accounts_call[0] == "accounts_multi" else 1
    assert spy["calls"] == [("chain", primary, "auto"), ("contract", ["/a/b"] * n), accounts_call]
    chain, path, merge, contract, skip = spy["written"]
    assert (path, merge, skip) == ("x/env.yaml", True, True)
    assert chain["accounts"] == spy["accounts"]
    assert contract == CONTRACT


def test_single_actor_chain_gets_no_accounts_and_no_calls_no_contract(recording, spy):
    sid, _ = recording.add_session(admin_calls())
    brennic.generate_env_yaml(recording.path, sid, "env.yaml")
    assert "accounts" not in spy["written"][0]
    brennic.generate_env_yaml(recording.path, sid + 1, "env.yaml")
    assert spy["written"][3] is None


def test_no_session_given(spy):
    for kw in ({}, {"session_ids": []}):
        with pytest.raises(ValueError, match=r"^generate_env_yaml: session_id or session_ids is required\.$"):
            brennic.generate_env_yaml("x.db", **kw)
    assert spy["calls"] == []


def test_a_rejected_auth_mode_is_an_error_not_a_skeleton(recording, tmp_path):
    sid, _ = recording.add_session(admin_calls())
    out = tmp_path / "env.yaml"
    with pytest.raises(ValueError, match="^auth_mode must be one of "):
        brennic.generate_env_yaml(recording.path, sid, str(out), auth_mode="guess")
    assert not out.exists()


def test_argument_kinds(tmp_path):
    for kw in ({"output_path": 5}, {"session_ids": (1,)}, {"session_id": "1"}):
        with pytest.raises(TypeError):
            brennic.generate_env_yaml("x.db", **kw)


def test_neighbours_load_at_the_first_call_and_are_kept():
    # A fresh process: the first call loads the neighbour, and its failure
    # reaches the caller; once loaded it is kept, so no later call imports (C32).
    script = """
import sys
from zorvat.analyzer import brennic
assert "zorvat.analyzer.zendrik" not in sys.modules
sys.modules["zorvat.analyzer.zendrik"] = None
try:
    brennic.generate_env_yaml("x.db", 1)
except ImportError:
    pass
else:
    raise SystemExit("no ImportError")
del sys.modules["zorvat.analyzer.zendrik"]
try:
    brennic.generate_env_yaml("x.db", 1)
except Exception as e:
    assert "x.db" in str(e), e
sys.modules["zorvat.analyzer.zendrik"] = None
try:
    brennic.generate_env_yaml("x.db", 1)
except ImportError:
    raise SystemExit("imported again")
except Exception:
    pass
"""
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr


# ---- the real detection -------------------------------------------------------------

def test_recorded_login_goes_through_the_writer(recording, tmp_path):
    sid, _ = recording.add_session(admin_calls(), base_url="http://127.0.0.1:48080")
    out = tmp_path / "api_tests" / "env.yaml"
    assert brennic.generate_env_yaml(recording.path, sid, str(out)) == str(out)
    env = yaml.safe_load(out.read_text(encoding="utf-8"))
    assert env["auth"]["steps"][0]["path"] == "/admin-api/system/auth/login"
    assert env["response_contract"]["success"]["type"] == "business_code"
    assert "test_strategy" in env


# ---- the skeleton ---------------------------------------------------------------------

def no_login(spy):
    spy["chain"] = {"mode": "unknown", "steps": [], "diagnostics": {}}


def skeleton_text(base_url, login_path, contract_block, tenant_line):
    return "\n".join([
        f'base_url: "{base_url}"', "", "common_headers: {}", "",
        "request:", "  verify_ssl: false", "  proxy:", "    enabled: false", '    scheme: "http"',
        '    host: "127.0.0.1"', "    port: 8080", "",
        "auth:", "  type: multi_step", "  token_ttl_seconds: 1800",
        "  # TODO: detect-login 未识别到登录链，请按下面骨架填写真实路径 / 字段",
        "  steps:", "    - name: login", "      method: POST", f'      path: "{login_path}"', "      body:",
        '        username: ""', '        password: ""', "", contract_block, "", "test_data:", tenant_line, ""])


def test_skeleton_text(recording, tmp_path, spy):
    no_login(spy)
    spy["accounts"] = [{"role": "admin"}, {"role": "user"}]
    calls = [
        api_call("GET", "/hm.gif", host="hm.baidu.com", scheme="https"),
        api_call("GET", "/login", host="api.example.com:8443", scheme="https", headers=None),
        api_call("post", "/api/auth/login", host="api.example.com:8443", scheme="https",
                 headers={"tenant-id": "", "Tenant-Id": "9"}),
        api_call("POST", "/api/User/Login", host="api.example.com:8443", scheme="https",
                 headers={"Tenant-Id": "42"}, response=ok({"id": 1})),
        api_call("GET", "/api/user/list", host="api.example.com:8443", scheme="https",
                 headers={"tenant-id": "7"}, response=ok([])),
    ]
    sid, _ = recording.add_session(calls)
    out = tmp_path / "deep" / "env.yaml"
    out.parent.mkdir()
    assert brennic.generate_env_yaml(recording.path, sid, str(out)) == str(out)
    block = tessurm.render_response_contract_block(CONTRACT)
    expected = skeleton_text("https://api.example.com:8443", "/api/User/Login", block, "  tenant_id: 42")
    assert out.read_bytes() == expected.encode("utf-8")
    assert "accounts" not in out.read_text(encoding="utf-8")


@pytest.mark.parametrize("tenant, line", [
    (None, "  tenant_id: 1"), ("42", "  tenant_id: 42"), ("t-01.a", "  tenant_id: t-01.a"),
    ("007", '  tenant_id: "007"'), ("yes", '  tenant_id: "yes"'), ("a: b", '  tenant_id: "a: b"'),
    ("1 # x", '  tenant_id: "1 # x"'), ("租户", '  tenant_id: "租户"'), ("True", '  tenant_id: "True"'),
    ("1.5", '  tenant_id: "1.5"'),
])
def test_skeleton_tenant_keeps_its_text(recording, tmp_path, spy, tenant, line):
    no_login(spy)
    headers = {"tenant-id": tenant} if tenant else {"x": "y"}
    sid, _ = recording.add_session([api_call("GET", "/a/b", headers=headers, response=ok(1))])
    out = tmp_path / "env.yaml"
    brennic.generate_env_yaml(recording.path, sid, str(out))
    text = out.read_text(encoding="utf-8")
    assert text.endswith("test_data:\n" + line + "\n")
    env = yaml.safe_load(text)
    value = env["test_data"]["tenant_id"]
    # The recorded text, or the integer it spells; never another kind.
    assert value == (tenant or "1") or (type(value) is int and str(value) == (tenant or "1"))


@pytest.mark.parametrize("odd", ['/api/login"x\n#y: {z}', "/api/login\x85x\u2028\x9f\ufeff\ufffe"])
def test_recorded_values_cannot_change_the_yaml(recording, tmp_path, spy, odd):
    # A NEL (which YAML reads as a line break), C1 controls and non-characters
    # read back as recorded.
    no_login(spy)
    sid, _ = recording.add_session([api_call("POST", odd, host='h"st\n: x', response=ok(1))])
    out = tmp_path / "env.yaml"
    brennic.generate_env_yaml(recording.path, sid, str(out))
    env = yaml.safe_load(out.read_bytes().decode("utf-8"))
    assert env["auth"]["steps"][0]["path"] == odd
    assert env["base_url"] == 'http://h"st\n: x'
    assert list(env) == ["base_url", "common_headers", "request", "auth", "response_contract", "test_data"]


def test_skeleton_base_url_comes_from_the_session_first(recording, tmp_path, spy):
    no_login(spy)
    sid, _ = recording.add_session([api_call("GET", "/a", response=ok(1))], base_url="https://app.example.com")
    out = tmp_path / "env.yaml"
    brennic.generate_env_yaml(recording.path, sid, str(out))
    assert out.read_text(encoding="utf-8").startswith('base_url: "https://app.example.com"\n\n')
    assert '"__TODO_LOGIN_PATH__"' in out.read_text(encoding="utf-8")


@pytest.mark.parametrize("failure", [None, ValueError("Session #7 has no recorded API calls")])
def test_skeleton_needs_a_session_with_calls(recording, tmp_path, spy, failure):
    spy["chain"] = failure if failure else {"mode": "unknown"}
    recording.add_session([])
    out = tmp_path / "env.yaml"
    with pytest.raises(ValueError, match=r"^Session #7 not found or empty\.$"):
        brennic.generate_env_yaml(recording.path, 7, str(out))
    assert not out.exists()


def test_skeleton_merges_into_the_users_file(recording, tmp_path, spy):
    no_login(spy)
    sid, _ = recording.add_session([api_call("POST", "/api/login", headers={"tenant-id": "5"}, response=ok(1))])
    out = tmp_path / "env.yaml"
    user = ("# my project\n"
            "record:\n  enabled: true\n\n"
            "auth:\n  type: multi_step\n  steps:\n    - name: login\n      path: \"__TODO_LOGIN_PATH__\"\n\n"
            "test_strategy:\n  auth:\n    invalid_token: false\n\n"
            "test_data:\n  tenant_id: 3\n  user_id: 8\n")
    out.write_text(user, encoding="utf-8")
    brennic.generate_env_yaml(recording.path, sid, str(out))
    env = yaml.safe_load(out.read_text(encoding="utf-8"))
    assert env["record"] == {"enabled": True}
    assert env["test_strategy"] == {"auth": {"invalid_token": False}}
    assert env["test_data"] == {"tenant_id": 3, "user_id": 8}
    assert env["auth"]["steps"][0]["path"] == "/api/login"      # the unfinished auth block is filled in
    assert env["base_url"] == "http://127.0.0.1:48080"
    assert env["common_headers"] == {} and env["request"]["verify_ssl"] is False
    assert env["response_contract"]["success"]["type"] == "business_code"
    assert out.read_text(encoding="utf-8").startswith('base_url: "http://127.0.0.1:48080"\n\n# my project\n')

    # A completed auth block (and everything else) stays as the user wrote it.
    done = out.read_text(encoding="utf-8").replace('"/api/login"', '"/api/v2/login"')
    out.write_text(done, encoding="utf-8")
    brennic.generate_env_yaml(recording.path, sid, str(out))
    assert out.read_text(encoding="utf-8") == done


def test_skeleton_over_an_empty_or_broken_file(recording, tmp_path, spy):
    no_login(spy)
    sid, _ = recording.add_session([api_call("GET", "/a", response=ok(1))])
    out = tmp_path / "env.yaml"
    out.write_text("\n", encoding="utf-8")
    brennic.generate_env_yaml(recording.path, sid, str(out))
    fresh = out.read_text(encoding="utf-8")
    assert fresh.startswith("base_url:") and fresh.endswith("  tenant_id: 1\n")

    out.write_text("auth: [unclosed\nmine: 1\n", encoding="utf-8")
    brennic.generate_env_yaml(recording.path, sid, str(out))
    env = yaml.safe_load(out.read_text(encoding="utf-8"))
    assert env["mine"] == 1 and env["auth"]["type"] == "multi_step"


def test_a_symlinked_private_env_yaml_keeps_its_link_and_mode(recording, tmp_path, spy):
    no_login(spy)
    sid, _ = recording.add_session([api_call("GET", "/a", response=ok(1))])
    real = tmp_path / "real.yaml"
    real.write_text("mine: 1\n", encoding="utf-8")
    real.chmod(0o600)
    link = tmp_path / "env.yaml"
    link.symlink_to(real)
    brennic.generate_env_yaml(recording.path, sid, str(link))
    assert link.is_symlink()
    assert yaml.safe_load(real.read_text(encoding="utf-8"))["mine"] == 1
    assert real.stat().st_mode & 0o777 == 0o600
    assert sorted(p.name for p in tmp_path.iterdir()) == ["env.yaml", "real.yaml", "recordings.db"]


# ---- what the command reads of the calls --------------------------------------------

BODY_SETS = {
    "envelope with a token inside data": [
        {"code": 0, "data": {"accessToken": "t", "list": [{"id": 1, "nested": {"token": "x"}}]}, "msg": ""},
        {"code": 0, "data": {"list": [], "total": 0}, "msg": ""},
        {"code": 401, "data": None, "msg": "no"},
    ],
    "status envelopes and odd bodies": [
        {"status": "OK", "result": {"token": {"deep": 1}}, "items": [1, 2]},
        [{"status": "OK"}],
        "plain text",
        {"status": "OK", "result": [], "access_token": "a"},
        {},
    ],
    "codes of several kinds": [
        {"errCode": True, "content": {"k": [1]}},
        {"errCode": 0.0, "content": {}},
        {"errCode": "0", "body": {"refreshToken": "r"}},
    ],
}


@pytest.mark.parametrize("bodies", BODY_SETS.values(), ids=BODY_SETS.keys())
def test_env_file_is_the_same_as_from_the_stored_calls(recording, tmp_path, monkeypatch, bodies):
    """The command reads the calls with only what the env file is made from; a
    stand-in inference gets the calls as stored: both give the same file."""
    calls = [api_call("GET", f"/admin-api/shop/item/page{i}", response=b, status=500 if i == 4 else 200,
                      headers={"tenant-id": "7", "X-Requested-With": "XMLHttpRequest"})
             for i, b in enumerate(bodies * 2)]
    sid, _ = recording.add_session(calls)
    own = tmp_path / "own.yaml"
    brennic.generate_env_yaml(recording.path, sid, str(own))
    original = zendrik.infer_response_contract
    seen = []
    monkeypatch.setattr(zendrik, "infer_response_contract", lambda calls: seen.append(calls) or original(calls))
    stand_in = tmp_path / "stand_in.yaml"
    brennic.generate_env_yaml(recording.path, sid, str(stand_in))
    assert seen and seen[0][0]["response_body"] == bodies[0]  # the stand-in saw the stored bodies
    assert own.read_text(encoding="utf-8") == stand_in.read_text(encoding="utf-8")


# ---- the recording's role, and the detected headers on the skeleton path ----------------

@pytest.mark.parametrize("role, accounts", [
    ("admin", [{"role": "admin", "username": "admin", "password": "admin123"}]),
    (None, None),
    ("", None),
])
def test_a_recording_made_with_a_role_gives_an_account_for_it(recording, tmp_path, role, accounts):
    """The runtime logs in as the default role; without an account it has none, and every
    run call differs from the baseline's actor."""
    sid, _ = recording.add_session(admin_calls(), role=role)
    out = tmp_path / "env.yaml"
    brennic.generate_env_yaml(recording.path, sid, str(out))
    auth = yaml.safe_load(out.read_text(encoding="utf-8"))["auth"]
    assert auth.get("accounts") == accounts
    assert auth.get("default_role") == (role or None)


def test_accounts_of_two_roles_are_not_replaced_by_the_sessions_role(recording, spy):
    spy["accounts"] = [{"role": "admin", "username": "a", "password": "p"},
                       {"role": "user", "username": "u", "password": "q"}]
    sid, _ = recording.add_session(admin_calls(), role="auditor")
    brennic.generate_env_yaml(recording.path, sid, "env.yaml")
    assert spy["written"][0]["accounts"] == spy["accounts"]


def no_login_calls():
    headers = {"tenant-id": "1", "x-app-version": "7.2", "Accept": "application/json"}
    return [api_call("GET", f"/admin-api/system/{name}/page", headers=headers, response=ok([]))
            for name in ("post", "dept", "user")]


def test_skeleton_writes_the_headers_detect_login_writes(recording, tmp_path):
    sid, _ = recording.add_session(no_login_calls())
    chain = tessurm.detect_login_chain(recording.path, sid)
    assert chain["mode"] == "unknown" and chain["common_headers"]

    out = tmp_path / "env.yaml"
    brennic.generate_env_yaml(recording.path, sid, str(out))
    text = out.read_text(encoding="utf-8")
    assert tessurm.render_common_headers_block(chain["common_headers"]) + "\n\nrequest:\n" in text
    env = yaml.safe_load(text)
    assert env["common_headers"] == {"tenant-id": "1", "x-app-version": "7.2", "Accept": "application/json"}
    assert env["auth"]["steps"][0]["path"] == "__TODO_LOGIN_PATH__"
    assert "accounts" not in env["auth"]


@pytest.mark.parametrize("existing, headers", [
    # An earlier skeleton's empty block is filled ...
    ("common_headers: {}\n", {"tenant-id": "1", "x-app-version": "7.2", "Accept": "application/json"}),
    ("common_headers:\n", {"tenant-id": "1", "x-app-version": "7.2", "Accept": "application/json"}),
    # ... headers someone wrote stay.
    ("common_headers:\n  X-Mine: \"1\"\n", {"X-Mine": "1"}),
])
def test_skeleton_merge_fills_only_an_empty_headers_block(recording, tmp_path, existing, headers):
    sid, _ = recording.add_session(no_login_calls(), role="admin")
    out = tmp_path / "env.yaml"
    user = ("# mine\nrecord:\n  enabled: true\n\n" + existing +
            "\ntest_strategy:\n  auth:\n    invalid_token: false  # flaky\n")
    out.write_text(user, encoding="utf-8")
    brennic.generate_env_yaml(recording.path, sid, str(out))
    text = out.read_text(encoding="utf-8")
    env = yaml.safe_load(text)
    assert env["common_headers"] == headers
    # Blocks the skeleton does not own keep their text and place.
    assert "# mine\nrecord:\n  enabled: true\n\n" in text
    assert text.index("record:") < text.index("common_headers:") < text.index("test_strategy:")
    assert "test_strategy:\n  auth:\n    invalid_token: false  # flaky\n" in text
    brennic.generate_env_yaml(recording.path, sid, str(out))
    assert out.read_text(encoding="utf-8") == text


ACCOUNTS = [{"role": "admin", "username": "admin", "password": "s3cret"}, {"role": "auditor", "username": "test"}]


@pytest.mark.parametrize("auth, filled", [
    ("auth:\n  type: multi_step\n  accounts:\n    - {role: admin, username: admin, password: s3cret}\n"
     "    # the auditor logs in with APP_PASSWORD\n    - role: auditor\n      username: test\n"
     "  steps:\n    - name: login\n      path: \"__TODO_LOGIN_PATH__\"\n  default_role: admin\n", True),
    # A comment between steps and the accounts goes with the accounts.
    ("auth:\n  type: multi_step\n  steps:\n    - name: login\n      path: \"__TODO_LOGIN_PATH__\"\n"
     "  # the auditor logs in with APP_PASSWORD\n  accounts:\n    - {role: admin, username: admin, password: s3cret}\n"
     "    - role: auditor\n      username: test\n  default_role: admin\n", True),
    ("auth:\n    type: multi_step\n    accounts:\n    - {role: admin, username: admin, password: s3cret}\n"
     "    - role: auditor\n      username: test\n    default_role: admin\n", True),
    # Not in block style: the unfinished block is left as it is rather than lose its accounts.
    ("auth: {type: multi_step, accounts: [{role: admin, username: admin, password: s3cret}, "
     "{role: auditor, username: test}], default_role: admin}\n", False),
])
def test_skeleton_keeps_the_accounts_of_an_unfinished_auth_block(recording, tmp_path, spy, auth, filled):
    no_login(spy)
    sid, _ = recording.add_session([api_call("POST", "/api/login", response=ok(1))])
    out = tmp_path / "env.yaml"
    out.write_text("record:\n  enabled: true\n\n" + auth + "\ntest_data:\n  tenant_id: 3\n", encoding="utf-8")
    brennic.generate_env_yaml(recording.path, sid, str(out))
    text = out.read_text(encoding="utf-8")
    env = yaml.safe_load(text)
    assert env["auth"]["accounts"] == ACCOUNTS and env["auth"]["default_role"] == "admin"
    assert (env["auth"].get("steps", [{}])[0].get("path") == "/api/login") is filled
    assert ("# the auditor logs in with APP_PASSWORD" in text) is ("APP_PASSWORD" in auth)
    assert env["record"] == {"enabled": True} and env["test_data"] == {"tenant_id": 3}


@pytest.mark.parametrize("existing", ["", "\n", "record:\n  enabled: true\n", "auth:\r\n  type: multi_step\r\n"])
def test_the_skeleton_keeps_a_byte_order_mark(recording, tmp_path, spy, existing):
    # As detect-login --write-env and the login-chain path keep it (E6); line
    # ends are the platform's on every writer.
    no_login(spy)
    sid, _ = recording.add_session([api_call("POST", "/api/login", response=ok(1))])
    out = tmp_path / "env.yaml"
    out.write_bytes(b"\xef\xbb\xbf" + existing.encode("utf-8"))
    brennic.generate_env_yaml(recording.path, sid, str(out))
    data = out.read_bytes()
    assert data.startswith(b"\xef\xbb\xbf") and not data.startswith(b"\xef\xbb\xbf" * 2) and b"\r" not in data
    env = yaml.safe_load(data.decode("utf-8-sig"))
    assert env["auth"]["steps"][0]["path"] == "/api/login"
    brennic.generate_env_yaml(recording.path, sid, str(out))
    assert out.read_bytes() == data
