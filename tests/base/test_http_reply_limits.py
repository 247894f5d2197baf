"""A reply whose headers are too large ends the request with a message that says so."""

import socket
import threading

import pytest

from zorvat.integrations import farrowet


def serve_once(behave):
    sock = socket.create_server(("127.0.0.1", 0))

    def run():
        conn, _ = sock.accept()
        with conn:
            try:
                conn.recv(65536)
                behave(conn)
            except OSError:  # the client gave up
                pass
        sock.close()

    threading.Thread(target=run, daemon=True).start()
    return f"http://127.0.0.1:{sock.getsockname()[1]}"


def one_endless_header_line(conn):
    conn.sendall(b"HTTP/1.1 200 OK\r\nX-Big: ")
    block = b"y" * (1 << 16)
    while True:
        conn.sendall(block)


def many_large_headers(conn):
    conn.sendall(b"HTTP/1.1 200 OK\r\n")
    line = b"X-More: " + b"y" * 1000 + b"\r\n"
    while True:
        conn.sendall(line * 64)


@pytest.mark.parametrize("behave", [one_endless_header_line, many_large_headers])
def test_headers_too_large_are_named_as_such(behave):
    # libcurl's own words for one overlong line were "Out of memory".
    with pytest.raises(OSError, match=r"^\[Errno 27\] response headers (too large|larger than)"):
        farrowet._send("POST", serve_once(behave) + "/cases", {}, {"a": 1}, 5)
