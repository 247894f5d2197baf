"""A baseline recording and a test run of one small admin flow, both recorded
by the in-process recorder against a loopback server, as a test run records them.

    flow = record_flow(db_path)
    flow.baseline_id, flow.run_id        # session ids
    flow.baseline_calls, flow.run_calls  # call ids by step name

Baseline (session "baseline-admin", role admin): login, order page, create,
get, update, export.
Run (session "run-20261214-1200", role admin) departs from it on purpose:
- create answers HTTP 200 with business code 1001 and msg "参数错误";
- get is never called (missing in the run);
- update sends `title` where the baseline sent `name`, and answers msg
  "record already exists" with code 0 (a changed response field);
- delete is new (not in the baseline);
- export sends the header X-Tenant-Id 2 instead of 1 and runs as role user.
"""

from __future__ import annotations

from dataclasses import dataclass, field

import requests

from helpers.loopback import LoopbackServer, Reply
from zorvat.recorder.wembler import WemblerRecorder

BASE = "/admin-api/shop/order"
LOGIN = "/admin-api/system/auth/login"


def _app(server: LoopbackServer, mode: dict) -> None:
    ok = lambda data=None: Reply.json({"code": 0, "msg": "", "data": data})  # noqa: E731
    server.route("POST", LOGIN, lambda r: ok({"accessToken": "tok-1", "userId": 1}))
    server.route("GET", BASE + "/page", lambda r: ok({"list": [{"id": 7, "name": "alpha"}], "total": 1}))
    server.route("GET", BASE + "/get", lambda r: ok({"id": 7, "name": "alpha"}))
    server.route("GET", BASE + "/export", lambda r: ok(True))
    server.route("DELETE", BASE + "/delete", lambda r: ok(True))

    def create(r):
        if mode["run"]:
            return Reply.json({"code": 1001, "msg": "参数错误", "data": None})
        return ok(8)

    def update(r):
        if mode["run"]:
            return Reply.json({"code": 0, "msg": "record already exists", "data": False})
        return ok(True)

    server.route("POST", BASE + "/create", create)
    server.route("PUT", BASE + "/update", update)


@dataclass
class Flow:
    db_path: str
    baseline_id: int = 0
    run_id: int = 0
    baseline_calls: dict = field(default_factory=dict)
    run_calls: dict = field(default_factory=dict)
    base_url: str = ""


def _record(db_path: str, name: str, steps) -> int:
    rec = WemblerRecorder(db_path, name, role="admin")
    try:
        sid = rec.start()
        admin, user = requests.Session(), requests.Session()
        rec.attach(admin)
        rec.attach(user, role="user")
        for step in steps:
            step(admin, user)
    finally:
        rec.close()
    return sid


def record_flow(db_path) -> Flow:
    db_path = str(db_path)
    mode = {"run": False}
    with LoopbackServer() as server:
        _app(server, mode)
        url = server.url
        hdr = lambda tenant: {"X-Tenant-Id": tenant, "Authorization": "Bearer tok-1"}  # noqa: E731

        def login(a, u):
            a.post(url(LOGIN), json={"username": "admin", "password": "admin123"})

        def page(a, u):
            a.get(url(BASE + "/page?pageNo=1&pageSize=10"), headers=hdr("1"))

        def create(a, u):
            a.post(url(BASE + "/create"), json={"name": "beta", "price": 12}, headers=hdr("1"))

        def get(a, u):
            a.get(url(BASE + "/get?id=7"), headers=hdr("1"))

        def update(a, u, run=False):
            body = {"id": 7, "title": "gamma"} if run else {"id": 7, "name": "gamma"}
            a.put(url(BASE + "/update"), json=body, headers=hdr("1"))

        def export(a, u, run=False):
            (u if run else a).get(url(BASE + "/export"), headers=hdr("2" if run else "1"))

        def delete(a, u):
            a.delete(url(BASE + "/delete?id=7"), headers=hdr("1"))

        flow = Flow(db_path, base_url=server.base_url)
        flow.baseline_id = _record(db_path, "baseline-admin", [login, page, create, get, update, export])
        mode["run"] = True
        flow.run_id = _record(db_path, "run-20261214-1200", [
            login, page, create, lambda a, u: update(a, u, run=True), lambda a, u: export(a, u, run=True), delete])

    from zorvat.recorder import db

    with db.get_connection(db_path) as conn:
        flow.baseline_calls = dict(zip(["login", "page", "create", "get", "update", "export"],
                                       [c["id"] for c in db.get_api_calls(conn, flow.baseline_id)]))
        flow.run_calls = dict(zip(["login", "page", "create", "update", "export", "delete"],
                                  [c["id"] for c in db.get_api_calls(conn, flow.run_id)]))
    return flow
