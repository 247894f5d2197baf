"""Sessions of Spring admin back ends recorded by the project's own recorder
against a loopback server, as a tester records them (so Authorization, Cookie
and the other secret headers are stored masked).

    sid = record(db_path, {("POST", "/login"): handler}, lambda http, url: http.post(url("/login"), json=...))

Two answer shapes of those back ends, for a login and a business call:
- "yudao": HTTP 200 always; `{"code": 0, "msg": "", "data": ...}`, a wrong
  password `{"code": 1002000000, "msg": "登录失败，账号密码不正确", "data": null}`,
  the token at `data.accessToken`;
- "ruoyi": HTTP 200 always; `{"code": 200, "msg": "操作成功", ...}`, a wrong
  password `{"code": 500, "msg": "用户不存在/密码错误"}`, the token top-level `token`.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Callable

import requests

from helpers.loopback import LoopbackServer, Reply
from zorvat.recorder.wembler import WemblerRecorder

TOKEN = "eyJhbGciOiJIUzI1NiJ9.eyJ1aWQiOjF9.c2lnbmF0dXJlMTIzNDU2"


@dataclass(frozen=True)
class Shape:
    login: str
    business: str
    failed: dict
    good: Callable[[str], dict]
    ok: Callable[[object], dict]


SHAPES = {
    "yudao": Shape(
        login="/admin-api/system/auth/login",
        business="/admin-api/system/user/page",
        failed={"code": 1002000000, "msg": "登录失败，账号密码不正确", "data": None},
        good=lambda token: {"code": 0, "msg": "", "data": {"userId": 1, "accessToken": token, "expiresTime": 1}},
        ok=lambda data: {"code": 0, "msg": "", "data": data},
    ),
    "ruoyi": Shape(
        login="/login",
        business="/system/user/list",
        failed={"code": 500, "msg": "用户不存在/密码错误"},
        good=lambda token: {"code": 200, "msg": "操作成功", "token": token},
        ok=lambda data: {"code": 200, "msg": "操作成功", "rows": data, "total": 1},
    ),
}


def record(db_path, routes: dict, script, *, name: str = "baseline", role: str | None = None,
           roles: tuple = (), test_id: str | None = None) -> int:
    """Serves `routes` ((method, path) -> handler taking the received request)
    on the loopback, runs `script(http, url)` on a requests session attached to
    a recorder; returns the recorded session's id. With `roles`, `http` is a
    dict of one attached session per role; with `test_id`, every call is bound
    to that test (as a test run's calls are, for the run report)."""
    with LoopbackServer() as server:
        for (method, path), handler in routes.items():
            server.route(method, path, handler)
        rec = WemblerRecorder(str(db_path), name, role=role,
                              test_id_provider=(lambda: test_id) if test_id else None)
        try:
            sid = rec.start()
            if roles:
                http = {r: requests.Session() for r in roles}
                for r, one in http.items():
                    rec.attach(one, role=r)
            else:
                http = requests.Session()
                rec.attach(http)
            script(http, server.url)
        finally:
            rec.close()
    return sid


def login_routes(shape: Shape, passwords: dict, good=None) -> dict:
    """The shape's login (right password: `good(username)`, default the shape's
    token answer; wrong: its failure answer, HTTP 200) and business call."""
    import json

    def login(req):
        body = json.loads(req.body or b"{}")
        user = body.get("username")
        if passwords.get(user) != body.get("password"):
            return Reply.json(shape.failed)
        return Reply.json(good(user) if good else shape.good(TOKEN))

    return {("POST", shape.login): login,
            ("GET", shape.business): lambda req: Reply.json(shape.ok([{"id": 1, "name": "admin"}]))}
