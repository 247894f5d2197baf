#!/usr/bin/env python3
"""Records the sample session under examples/admin-demo/.

Serves a small admin-style back end on loopback (a `CommonResult` wrapper with
`code`, `data` and `msg`; a tenant header; login with a captcha field; the post
list page, create, get by id, update and delete), drives it with `requests` the
way a browser session would, static files and a tracking pixel included, and
records the traffic through Zorvat's own in-process recorder.

    python3 scripts/make_sample_recording.py [--db PATH] [--port N] [--serve]

With --serve the back end keeps running after the recording (until Ctrl-C), so
that a test project made from the recording has something to run against.

The database is replaced whole. Needs Zorvat installed (scripts/setup.sh).
"""

from __future__ import annotations

import argparse
import errno
import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

import requests

from zorvat.recorder.wembler import WemblerRecorder

ROOT = Path(__file__).resolve().parent.parent
DEFAULT_DB = ROOT / "examples" / "admin-demo" / "recordings.db"

TENANT_ID = "1"
USERNAME = "admin"
PASSWORD = "admin123"
ACCESS_TOKEN = "3f6c1d2e9a8b4c7d8e5f0a1b2c3d4e5f"
REFRESH_TOKEN = "9e8d7c6b5a4f3e2d1c0b9a8f7e6d5c4b"
CAPTCHA_TOKEN = "captcha-7b1f0c"

INDEX_HTML = """<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>管理后台</title>
<link rel="stylesheet" href="/static/css/app.css"></head>
<body><div id="app"></div><script src="/static/js/app.js"></script></body></html>
"""


class AdminApp:
    """In-memory state of the demo back end."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.next_id = 3
        self.posts = {
            1: {"id": 1, "name": "董事长", "code": "ceo", "sort": 1, "status": 0, "remark": "",
                "createTime": 1700000000000},
            2: {"id": 2, "name": "项目经理", "code": "se", "sort": 2, "status": 0, "remark": "",
                "createTime": 1700000100000},
        }


def ok(data):
    return {"code": 0, "data": data, "msg": ""}


def fail(code, msg):
    return {"code": code, "data": None, "msg": msg}


def make_handler(app: AdminApp):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        # Headers and body go out in two writes: with Nagle's algorithm on, the
        # body waits for the client's delayed ACK, 40 ms on every kept-alive call.
        disable_nagle_algorithm = True

        def log_message(self, *args):  # keep the console quiet
            pass

        # ---- plumbing ----
        def _send(self, status, body: bytes, content_type: str):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def _json(self, payload, status=200):
            body = json.dumps(payload, ensure_ascii=False).encode("utf-8")
            self._send(status, body, "application/json;charset=UTF-8")

        def _body(self):
            size = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(size) if size else b""
            return json.loads(raw.decode("utf-8")) if raw else None

        def _authorized(self):
            return self.headers.get("Authorization") == f"Bearer {ACCESS_TOKEN}"

        def _route(self, method):
            parts = urlsplit(self.path)
            path, query = parts.path, {k: v[0] for k, v in parse_qs(parts.query).items()}
            if method == "GET" and path == "/":
                return self._send(200, INDEX_HTML.encode("utf-8"), "text/html;charset=utf-8")
            if method == "GET" and path.startswith("/static/"):
                kind = "text/css" if path.endswith(".css") else "application/javascript"
                return self._send(200, b"/* bundle */\n", kind)
            if method == "GET" and path == "/favicon.ico":
                return self._send(200, b"\x00\x00\x01\x00", "image/x-icon")
            if not path.startswith("/admin-api/"):
                return self._json(fail(404, "请求地址不存在"), 404)
            if self.headers.get("tenant-id") != TENANT_ID:
                return self._json(fail(400, "请求的租户标识未传递，请进行排查"))

            if method == "POST" and path == "/admin-api/system/captcha/get":
                # The slider captcha answers in its own envelope, not CommonResult.
                self._body()
                return self._json({"repCode": "0000", "repMsg": None, "success": True, "repData": {
                    "token": CAPTCHA_TOKEN, "secretKey": "k9Xw2", "originalImageBase64": "iVBORw0KGgo=",
                    "jigsawImageBase64": "iVBORw0KGgo="}})
            if method == "POST" and path == "/admin-api/system/auth/login":
                body = self._body() or {}
                if (body.get("username"), body.get("password")) != (USERNAME, PASSWORD):
                    return self._json(fail(1002000000, "登录失败，账号密码不正确"))
                if not body.get("captchaVerification"):
                    return self._json(fail(1002000004, "验证码不正确"))
                return self._json(ok({"userId": 1, "accessToken": ACCESS_TOKEN, "refreshToken": REFRESH_TOKEN,
                                      "expiresTime": 1767196800000}))
            if not self._authorized():
                return self._json(fail(401, "账号未登录"))

            if method == "GET" and path == "/admin-api/system/auth/get-permission-info":
                return self._json(ok({"user": {"id": 1, "nickname": "示例科技", "deptId": 103},
                                      "roles": ["super_admin"], "permissions": ["system:post:query"]}))
            with app.lock:
                if method == "GET" and path == "/admin-api/system/post/page":
                    page_no, page_size = int(query.get("pageNo", 1)), int(query.get("pageSize", 10))
                    rows = sorted(app.posts.values(), key=lambda p: p["sort"])
                    start = (page_no - 1) * page_size
                    return self._json(ok({"list": rows[start:start + page_size], "total": len(rows)}))
                if method == "POST" and path == "/admin-api/system/post/create":
                    body = self._body() or {}
                    post_id, app.next_id = app.next_id, app.next_id + 1
                    app.posts[post_id] = {"id": post_id, **body, "createTime": 1700000200000}
                    return self._json(ok(post_id))
                if method == "GET" and path == "/admin-api/system/post/get":
                    post = app.posts.get(int(query.get("id", 0)))
                    return self._json(ok(post) if post else fail(1002005000, "当前岗位不存在"))
                if method == "PUT" and path == "/admin-api/system/post/update":
                    body = self._body() or {}
                    post = app.posts.get(int(body.get("id") or 0))
                    if not post:
                        return self._json(fail(1002005000, "当前岗位不存在"))
                    post.update(body)
                    return self._json(ok(True))
                if method == "DELETE" and path == "/admin-api/system/post/delete":
                    removed = app.posts.pop(int(query.get("id", 0)), None)
                    return self._json(ok(True) if removed else fail(1002005000, "当前岗位不存在"))
            return self._json(fail(404, "请求地址不存在"), 404)

        def do_GET(self):
            self._route("GET")

        def do_POST(self):
            self._route("POST")

        def do_PUT(self):
            self._route("PUT")

        def do_DELETE(self):
            self._route("DELETE")

    return Handler


class PixelHandler(BaseHTTPRequestHandler):
    """A page-view tracker: the kind of third-party call a browser sends too."""

    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def do_GET(self):
        body = b"GIF89a\x01\x00\x01\x00\x00\x00\x00;"
        self.send_response(200)
        self.send_header("Content-Type", "image/gif")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def serve(handler, port):
    server = ThreadingHTTPServer(("127.0.0.1", port), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def browse(base: str, tracker: str, session: requests.Session) -> None:
    """What a tester does in the browser: log in, list, create, view, edit, delete."""
    browser = {"User-Agent": "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/126.0 Safari/537.36",
               "Accept-Language": "zh-CN,zh;q=0.9"}
    session.headers.update(browser)
    session.get(f"{base}/")
    session.get(f"{base}/static/css/app.css")
    session.get(f"{base}/static/js/app.js")
    session.get(f"{base}/favicon.ico")

    api = {"tenant-id": TENANT_ID, "Accept": "application/json, text/plain, */*"}
    session.post(f"{base}/admin-api/system/captcha/get", headers=api, json={"captchaType": "blockPuzzle"})
    login = session.post(f"{base}/admin-api/system/auth/login", headers=api, json={
        "tenantName": "示例科技", "username": USERNAME, "password": PASSWORD,
        "captchaVerification": f"{CAPTCHA_TOKEN}---k9Xw2", "rememberMe": True,
    })
    token = login.json()["data"]["accessToken"]
    api["Authorization"] = f"Bearer {token}"
    session.get(f"{tracker}/hm.gif", params={"si": "demo", "rnd": "1721"})

    session.get(f"{base}/admin-api/system/auth/get-permission-info", headers=api)
    session.get(f"{base}/admin-api/system/post/page", headers=api, params={"pageNo": 1, "pageSize": 10})
    created = session.post(f"{base}/admin-api/system/post/create", headers=api, json={
        "name": "测试工程师", "code": "qa", "sort": 3, "status": 0, "remark": "由录制脚本创建",
    })
    post_id = created.json()["data"]
    session.get(f"{base}/admin-api/system/post/get", headers=api, params={"id": post_id})
    session.put(f"{base}/admin-api/system/post/update", headers=api, json={
        "id": post_id, "name": "高级测试工程师", "code": "qa", "sort": 3, "status": 0, "remark": "岗位调整",
    })
    session.get(f"{base}/admin-api/system/post/page", headers=api, params={"pageNo": 1, "pageSize": 10})
    session.delete(f"{base}/admin-api/system/post/delete", headers=api, params={"id": post_id})
    session.get(f"{tracker}/hm.gif", params={"si": "demo", "rnd": "1722"})


def port_number(text: str) -> int:
    port = int(text)
    if not 0 <= port <= 65535:
        raise ValueError(text)
    return port


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="Record the sample admin session with Zorvat's recorder.")
    parser.add_argument("--db", default=str(DEFAULT_DB), help="recordings database to write (replaced)")
    parser.add_argument("--port", type=port_number, default=48080,
                        help="loopback port of the demo back end, 0 to 65535 (0: any free port)")
    parser.add_argument("--serve", action="store_true", help="keep serving the back end after recording, until Ctrl-C")
    args = parser.parse_args(argv)

    # The port first: a busy one must not cost the database it would replace.
    try:
        app_server = serve(make_handler(AdminApp()), args.port)
    except OSError as exc:
        if exc.errno == errno.EADDRINUSE:
            print(f"make_sample_recording: port {args.port} is in use (is the back end already serving?); "
                  "pick another with --port N, or --port 0 for any free one", file=sys.stderr)
        else:
            print(f"make_sample_recording: cannot serve on port {args.port}: {exc.strerror}", file=sys.stderr)
        return 1
    tracker_server = serve(PixelHandler, 0)
    db = Path(args.db)
    base = f"http://127.0.0.1:{app_server.server_address[1]}"
    tracker = f"http://127.0.0.1:{tracker_server.server_address[1]}"
    try:
        try:
            db.parent.mkdir(parents=True, exist_ok=True)
            for suffix in ("", "-wal", "-shm"):
                Path(str(db) + suffix).unlink(missing_ok=True)
        except OSError as exc:
            print(f"make_sample_recording: cannot write {db}: {exc.strerror}", file=sys.stderr)
            return 1
        recorder = WemblerRecorder(str(db), "admin-demo", role="admin", include_browser_noise=True)
        session_id = recorder.start()
        with requests.Session() as session:
            recorder.attach(session)
            browse(base, tracker, session)
        recorder.close()
        if recorder.failure_count:
            print(f"recording failed for {recorder.failure_count} call(s)", file=sys.stderr)
            return 1
        print(f"Recorded session #{session_id} into {os.path.relpath(db)}", flush=True)
        if args.serve:
            print(f"Serving the back end at {base} (Ctrl-C stops it)", flush=True)
            try:
                threading.Event().wait()
            except KeyboardInterrupt:
                pass
        return 0
    finally:
        for server in (app_server, tracker_server):
            server.shutdown()
            server.server_close()


if __name__ == "__main__":
    raise SystemExit(main())
