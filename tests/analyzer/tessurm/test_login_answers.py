"""A login's standing read from its answer, on sessions recorded by the
project's own recorder (Authorization stored masked): an HTTP 200 answer whose
business code is not the session's success value is a failed login, and an
answer that hands out a credential ranks above one that does not."""

import json

import pytest

from helpers.commands import run_cli
from helpers.loopback import Reply
from helpers.spring_admin import SHAPES, TOKEN, login_routes, record
from zorvat.analyzer import tessurm as t
from zorvat.recorder import db as store

RIGHT, WRONG = "Adm1n-right", "adm1n-typo"


def stored_headers(db_path, sid):
    with store.get_connection(db_path) as conn:
        return [c["request_headers"] for c in store.get_api_calls(conn, sid)]


@pytest.mark.parametrize("shape", sorted(SHAPES))
def test_a_200_answer_with_a_failing_business_code_loses_to_the_good_login(tmp_path, shape):
    db_path = str(tmp_path / "r.db")
    s = SHAPES[shape]

    def script(http, url):
        http.post(url(s.login), json={"username": "admin", "password": WRONG})
        http.post(url(s.login), json={"username": "admin", "password": RIGHT})
        for _ in range(3):
            http.get(url(s.business), headers={"Authorization": f"Bearer {TOKEN}"})

    sid = record(db_path, login_routes(s, {"admin": RIGHT}), script)
    # What makes it hard: the token sent later is stored masked.
    assert stored_headers(db_path, sid)[-1]["Authorization"] == "***"
    chain = t.detect_login_chain(db_path, sid)
    assert (chain["password"], chain["steps"][0]["body"]["password"]) == (RIGHT, RIGHT)
    assert "recorded_failure" not in chain


@pytest.mark.parametrize("key", ["authKey", "apiKey", "sessionKey", "accessToken"])
def test_an_answer_handing_out_a_credential_wins_over_an_earlier_login_that_hands_out_none(tmp_path, key):
    db_path = str(tmp_path / "r.db")
    s = SHAPES["yudao"]
    # Another account first: answered with success but no credential (a
    # portal account without admin access); the admin's answer hands one out.
    answers = {"viewer": s.ok({"userId": 2, "nickname": "viewer"}),
               "admin": s.ok({"userId": 1, key: "k9f8a7b6c5d4e3f2a1b0"})}

    def script(http, url):
        http.post(url(s.login), json={"username": "viewer", "password": "v-pass"})
        http.post(url(s.login), json={"username": "admin", "password": RIGHT})
        http.get(url(s.business), headers={"X-Auth-Key": "k9f8a7b6c5d4e3f2a1b0"})

    sid = record(db_path, login_routes(s, {"viewer": "v-pass", "admin": RIGHT}, good=answers.get), script)
    chain = t.detect_login_chain(db_path, sid)
    assert (chain["username"], chain["password"]) == ("admin", RIGHT)


def test_many_attempts_failed_by_the_same_business_code_leave_room_for_the_good_login(tmp_path):
    # A load test of the login: until the contract is known none of the
    # attempts is sure to have failed, but equal codes fail together.
    db_path = str(tmp_path / "r.db")
    s = SHAPES["ruoyi"]

    def script(http, url):
        for n in range(30):
            http.post(url(s.login), json={"username": "admin", "password": f"typo-{n}"})
        http.post(url(s.login), json={"username": "admin", "password": RIGHT})
        http.get(url(s.business))

    sid = record(db_path, login_routes(s, {"admin": RIGHT}), script)
    assert t.detect_login_chain(db_path, sid)["password"] == RIGHT


def test_two_successes_that_both_hand_out_a_credential_keep_the_first(tmp_path):
    db_path = str(tmp_path / "r.db")
    s = SHAPES["ruoyi"]

    def script(http, url):
        http.post(url(s.login), json={"username": "admin", "password": RIGHT})
        http.post(url(s.login), json={"username": "ops", "password": "ops-pass"})
        http.get(url(s.business))

    sid = record(db_path, login_routes(s, {"admin": RIGHT, "ops": "ops-pass"}), script)
    assert t.detect_login_chain(db_path, sid)["username"] == "admin"


def test_each_role_takes_the_account_of_its_login_that_did_not_fail_by_its_business_code(tmp_path):
    db_path = str(tmp_path / "r.db")
    s = SHAPES["yudao"]

    def script(http, url):
        http["admin"].post(url(s.login), json={"username": "admin", "password": WRONG})
        http["admin"].post(url(s.login), json={"username": "admin", "password": RIGHT})
        http["user"].post(url(s.login), json={"username": "bob", "password": "bob-ok"})
        http["user"].post(url(s.login), json={"username": "bob", "password": "bob-typo"})
        for _ in range(4):
            http["user"].get(url(s.business))

    sid = record(db_path, login_routes(s, {"admin": RIGHT, "bob": "bob-ok"}), script, roles=("admin", "user"))
    expected = [{"role": "admin", "username": "admin", "password": RIGHT},
                {"role": "user", "username": "bob", "password": "bob-ok"}]
    assert t.detect_accounts(db_path, sid) == expected
    with store.get_connection(db_path) as conn:
        assert t._collect_actor_accounts(store.get_api_calls(conn, sid)) == expected


@pytest.fixture
def only_failed(tmp_path):
    """A recording whose only login failed by its business code (HTTP 200),
    between public calls answered with the success code."""
    db_path = str(tmp_path / "r.db")
    s = SHAPES["yudao"]
    tenant = "/admin-api/system/tenant/get-id-by-name"
    routes = login_routes(s, {"admin": RIGHT})
    routes[("GET", tenant)] = lambda req: Reply.json(s.ok(1))

    def script(http, url):
        http.get(url(tenant + "?name=demo"))
        http.post(url(s.login), json={"username": "admin", "password": WRONG})
        http.get(url(tenant + "?name=demo"))
        http.get(url(tenant + "?name=other"))

    return db_path, record(db_path, routes, script)


def test_the_only_login_failed_by_its_business_code_is_said_in_every_output(only_failed, tmp_path, capsys):
    db_path, sid = only_failed
    chain = t.detect_login_chain(db_path, sid)
    login_id = chain["steps"][0]["call_id"]
    failure = {"call_id": login_id, "status_code": 200, "business_code": 1002000000,
               "reason": "HTTP 200, business code 1002000000: 登录失败，账号密码不正确"}
    assert chain["password"] == WRONG and chain["recorded_failure"] == failure
    warning = (f"Warning: the recorded login failed (call {login_id}, POST /admin-api/system/auth/login: "
               "HTTP 200, business code 1002000000: 登录失败，账号密码不正确). "
               "The login chain is modelled on it: check its credentials before the tests run.")
    args = ("detect-login", "-s", str(sid), "--db", db_path)

    assert run_cli(capsys, *args) == (0, "", warning + "\n")
    status, out, err = run_cli(capsys, *args, "--json")
    assert json.loads(out)["recorded_failure"] == failure and err == warning + "\n"
    status, out, err = run_cli(capsys, *args, "--explain")
    assert err.splitlines().count(warning) == 1

    comment = "  # WARNING: 录制里的登录调用失败了（HTTP 200，业务码 1002000000），账号密码可能不对，请核对后再跑测试"
    env = tmp_path / "env.yaml"
    assert run_cli(capsys, *args, "--write-env", str(env)) == (0, "", f"{warning}\nenv.yaml written to: {env}\n")
    assert comment in env.read_text("utf-8").splitlines()

    generated = tmp_path / "gen" / "env.yaml"
    assert run_cli(capsys, "analyze", "convert", "--db", db_path, "-s", str(sid), "--call-id", str(login_id),
                   "--gen-env", str(generated)) == (
        0, f"env.yaml written to: {generated}\n", warning + "\n")
    assert comment in generated.read_text("utf-8").splitlines()
