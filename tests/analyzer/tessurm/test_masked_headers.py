"""Headers the recorder stores masked are never written into env.yaml's
common_headers as values the tests send: both writers leave them out with a
comment naming each, and print one warning line naming them."""

import pytest
import yaml

from helpers.commands import run_cli
from helpers.loopback import Reply
from helpers.spring_admin import SHAPES, TOKEN, login_routes, record
from zorvat.analyzer import tessurm as t

SENT = {"tenant-id": "1", "X-Api-Key": "k-0f9e8d7c6b5a", "X-Sign": "5d41402abc4b2a76"}
WARNING = ("Warning: common_headers leaves out X-Api-Key, X-Sign: the recording holds their values masked (***); "
           "put the real values into env.local.yaml with `zorvat auth-import`.")
COMMENTS = [f"  # {name}: 录制里的值已脱敏（***），不写进 common_headers；真实值用 `zorvat auth-import` 写进 env.local.yaml"
            for name in ("X-Api-Key", "X-Sign")]


@pytest.fixture(params=["login", "no login"])
def recording(request, tmp_path):
    db_path = str(tmp_path / "r.db")
    s = SHAPES["yudao"]
    routes = login_routes(s, {"admin": "right"})
    routes[("GET", "/admin-api/system/dept/list")] = lambda req: Reply.json(s.ok([]))

    def script(http, url):
        if request.param == "login":
            http.post(url(s.login), json={"username": "admin", "password": "right"})
        for path in (s.business, "/admin-api/system/dept/list", s.business):
            http.get(url(path), headers={**SENT, "Authorization": f"Bearer {TOKEN}"})

    return request.param, db_path, record(db_path, routes, script)


def written_headers(path):
    text = path.read_text("utf-8")
    block = text[text.index("common_headers:"):].split("\n\n")[0].splitlines()
    return yaml.safe_load(text)["common_headers"], block


def test_both_writers_leave_masked_headers_out_with_a_comment_and_a_warning(recording, tmp_path, capsys):
    _, db_path, sid = recording
    chain = t.detect_login_chain(db_path, sid)
    # The detection still sees them (as stored), so --explain and --json can say so.
    detected = chain["common_headers"]
    assert {k: detected[k] for k in SENT} == {"tenant-id": "1", "X-Api-Key": "***", "X-Sign": "***"}
    sent = {k: v for k, v in detected.items() if v != "***"}

    writers = [("analyze", "convert", "--db", db_path, "-s", str(sid), "--path", "/admin-api/system/dept/list",
                "--gen-env"),
               ("detect-login", "--db", db_path, "-s", str(sid), "--write-env")]
    for n, writer in enumerate(writers):
        env = tmp_path / f"env{n}.yaml"
        status, out, err = run_cli(capsys, *writer, str(env))
        assert status == 0 and err.splitlines().count(WARNING) == 1, err
        headers, block = written_headers(env)
        assert headers == sent and "tenant-id" in headers
        assert block[-2:] == COMMENTS and "***\"" not in env.read_text("utf-8")
        # Merged again: the comments are replaced with the block, never piled up.
        run_cli(capsys, *writer, str(env))
        assert written_headers(env) == (headers, block)


@pytest.mark.parametrize("value, masked", [
    ("***", True), ("Bearer ***", True), ("***4e5f", True), ("Bearer ***4e5f", True), ("******", True),
    ("[REDACTED]", True), ("<masked>", True),
    ("1", False), ("a***b", False), ("application/json, text/plain, */*", False), ("zh-CN", False),
])
def test_any_masked_form_is_left_out(value, masked):
    block = t.render_common_headers_block({"X-App-Key": value, "tenant-id": "1"})
    assert (yaml.safe_load(block)["common_headers"] == {"tenant-id": "1"}) == masked
    assert ("  # X-App-Key: 录制里的值已脱敏" in block) == masked
    only = t.render_common_headers_block({"X-App-Key": value})
    assert yaml.safe_load(only)["common_headers"] == ({} if masked else {"X-App-Key": value})
