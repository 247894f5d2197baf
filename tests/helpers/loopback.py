"""A real HTTP server on the loopback interface, served from threads, for tests
that need a peer (the recorder, the push).

    with LoopbackServer() as server:
        server.route("GET", "/api/user", lambda req: Reply.json({"code": 0}))
        requests.get(server.url("/api/user?id=1"))
        server.requests            # what the server received, in order

A handler takes the received ``Request`` and gives a ``Reply``. A reply whose
``chunks`` is an iterable is sent with chunked transfer encoding, chunk by
chunk, until the iterable ends or the client goes away. Unknown routes answer 404.
"""

from __future__ import annotations

import http.server
import json
import threading
import urllib.parse
from dataclasses import dataclass, field
from typing import Callable, Iterable


@dataclass
class Request:
    method: str
    path: str
    query: dict
    headers: dict
    body: bytes


@dataclass
class Reply:
    status: int = 200
    headers: list[tuple[str, str]] = field(default_factory=list)
    body: bytes = b""
    chunks: Iterable[bytes] | None = None

    @staticmethod
    def json(value, status: int = 200, content_type: str = "application/json", headers=()) -> "Reply":
        return Reply(status, [("Content-Type", content_type), *headers], json.dumps(value, ensure_ascii=False).encode())

    @staticmethod
    def text(text: str, content_type: str = "text/plain; charset=utf-8", status: int = 200, headers=()) -> "Reply":
        return Reply(status, [("Content-Type", content_type), *headers], text.encode("utf-8"))


class LoopbackServer:
    def __init__(self) -> None:
        self.routes: dict[tuple[str, str], Callable[[Request], Reply]] = {}
        self.requests: list[Request] = []
        self._lock = threading.Lock()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            disable_nagle_algorithm = True

            def log_message(self, *args):  # keep test output clean
                pass

            def _serve(self):
                parts = urllib.parse.urlsplit(self.path)
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                req = Request(self.command, parts.path, urllib.parse.parse_qs(parts.query, keep_blank_values=True),
                              dict(self.headers.items()), body)
                with outer._lock:
                    outer.requests.append(req)
                    handler = outer.routes.get((self.command, parts.path))
                reply = handler(req) if handler else Reply(404, [("Content-Type", "text/plain")], b"not found")
                self.send_response(reply.status)
                for name, value in reply.headers:
                    self.send_header(name, value)
                if reply.chunks is None:
                    self.send_header("Content-Length", str(len(reply.body)))
                    try:
                        self.end_headers()
                        self.wfile.write(reply.body)
                    except (BrokenPipeError, ConnectionResetError):
                        # the client gave up waiting (a time-out under test)
                        self.close_connection = True
                    return
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                try:
                    for chunk in reply.chunks:
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                        self.wfile.flush()
                    self.wfile.write(b"0\r\n\r\n")
                except (BrokenPipeError, ConnectionResetError):
                    self.close_connection = True

            do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _serve

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    @property
    def port(self) -> int:
        return self._server.server_address[1]

    @property
    def base_url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def url(self, path: str) -> str:
        return self.base_url + path

    def route(self, method: str, path: str, handler: Callable[[Request], Reply]) -> None:
        with self._lock:
            self.routes[(method, path)] = handler

    def start(self) -> "LoopbackServer":
        self._thread.start()
        return self

    def stop(self) -> None:
        self._server.shutdown()
        self._server.server_close()

    def __enter__(self) -> "LoopbackServer":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()
