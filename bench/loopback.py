"""The loopback back end of the recorder benchmarks: Python's http.server
(HTTP/1.1, keep-alive, Nagle off) answering every GET with one JSON page.

    ports = multiprocessing.Queue()
    multiprocessing.Process(target=serve, args=(ports,), daemon=True).start()
    port = ports.get()
"""

from __future__ import annotations

import http.server
import json

BODY = json.dumps({"code": 0, "msg": "ok", "data": {"list": [{"id": i, "name": f"user{i}", "deptId": 100 + i}
                                                      for i in range(10)], "total": 10}}).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(BODY)))
        self.end_headers()
        self.wfile.write(BODY)


def serve(ports) -> None:
    """Serves on a free port, put on `ports`, until the process ends."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    ports.put(server.server_address[1])
    server.serve_forever()
