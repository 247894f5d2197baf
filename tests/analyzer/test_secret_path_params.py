"""A session id the server wrote into the URL path (`;jsessionid=...`, servlet
URL rewriting) is no part of an endpoint's path or names, and is masked
wherever a recorded path is shown; other `;name=value` parameters keep their
place."""

import json

import pytest

from helpers.commands import run_cli
from helpers.loopback import Reply
from helpers.spring_admin import SHAPES, record
from zorvat.common import trevane

SID = "8F3A2B1C9D0E7F6A5B4C3D2E1F0A9B8C"


@pytest.mark.parametrize("path, template, module, resource, action", [
    (f"/app/list;jsessionid={SID}", "/app/list", "app", "app", "list"),
    (f"/app;JSESSIONID={SID}/user/list", "/app/user/list", "app", "app_user", "list"),
    (f"/admin-api/system/user/get;sid={SID};v=2", "/admin-api/system/user/get;v=2", "system", "user_get_v_2", ""),
    (f"/api/order/123456;token={SID}/detail", "/api/order/{order_id}/detail", "order", "order", "detail"),
    # not secret: a matrix parameter of the resource keeps its place
    ("/app/cars;color=red/list", "/app/cars;color=red/list", "app", "app_cars_color_red", "list"),
])
def test_a_secret_path_parameter_is_no_part_of_the_template_or_names(path, template, module, resource, action):
    assert trevane.normalize_path_template(path) == template
    assert (trevane.extract_module(path), trevane.extract_resource_name(path)) == (module, resource)
    assert trevane.guess_action_from_path(path) == action
    assert [p["name"] for p in trevane.extract_path_params(path)] == [
        p["name"] for p in trevane.extract_path_params(template)]


def test_a_session_id_in_the_path_is_converted_linked_and_reported_with_no_trace(tmp_path, capsys):
    db_path = str(tmp_path / "r.db")
    ok = SHAPES["yudao"].ok
    # The recorder keeps what urlparse gives as the path: ";" parameters of
    # the last segment are not part of it, those of any other segment are.
    listed = f"/admin-api/system/user/list;jsessionid={SID}/"
    got = f"/admin-api/system/user;jsessionid={SID}/get"
    routes = {("GET", listed): lambda req: Reply.json(ok([{"id": 101, "name": "alice"}])),
              ("GET", got): lambda req: Reply.json(ok({"id": 101}))}

    def script(http, url):
        http.get(url(listed + "?pageNo=1"))
        http.get(url(got + "?id=101"))

    sid = record(db_path, routes, script, name="run-20261215-1200", test_id="tests/test_user.py::test_get")
    out_dir = tmp_path / "docs"
    status, out, err = run_cli(capsys, "analyze", "convert", "--db", db_path, "-s", str(sid), "--call-id", "2",
                               "--output-dir", str(out_dir))
    assert status == 0, err
    (doc_file,) = out_dir.glob("*.json")
    doc = json.loads(doc_file.read_text("utf-8"))
    assert doc["apis"][0]["path"] == "/admin-api/system/user/get"
    assert ";" not in doc_file.name and "jsessionid" not in doc_file.name.lower()
    shown = [doc_file.read_text("utf-8"), (out_dir / "PLAN.md").read_text("utf-8"), out, err]

    assert run_cli(capsys, "analyze", "deps", "--db", db_path, "-s", str(sid))[0] == 0
    for extra in ((), ("--json",)):
        status, out, err = run_cli(capsys, "analyze", "links", "--db", db_path, "--call-id", "2", *extra)
        assert status == 0 and "/admin-api/system/user;jsessionid=***/get" in out, out
        shown += [out, err]

    report = tmp_path / "report.html"
    status, out, err = run_cli(capsys, "analyze", "report", "--db", db_path, "--session-id", str(sid),
                               "-o", str(report))
    assert status == 0, err
    html = report.read_text("utf-8")
    assert "jsessionid=***" in html
    shown += [html, out, err]
    assert not [text for text in shown if SID in text or SID.lower() in text]
