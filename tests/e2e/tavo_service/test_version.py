"""The version endpoint answers every method with the same bytes."""

import re
import socket

import pytest

from conftest import raw_request

DATE = re.compile(rb"Date: [^\r]*\r\n")
REPLY = (b"HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Type: text/json\r\n\r\n"
         b'{\n  "version":"2.0.7"\n}')


@pytest.mark.parametrize("method", ["GET", "POST", "DELETE"])
@pytest.mark.parametrize("target", ["/api/version", "/api/version/xyz", "/api/version?x=1"])
def test_every_method_gets_the_same_bytes_and_the_connection_closes(running, method, target):
    request = (f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 7\r\n\r\n"
               "ignored").encode()
    reply = raw_request(running.port, request)
    assert DATE.sub(b"", reply, count=1) == REPLY


def test_head_gets_the_headers_only(running):
    with socket.create_connection(("127.0.0.1", running.port), timeout=10) as connection:
        connection.sendall(b"HEAD /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        reply = b""
        while b"\r\n\r\n" not in reply:
            reply += connection.recv(4096)
        connection.settimeout(0.5)
        try:
            reply += connection.recv(4096)
        except socket.timeout:
            pass
    assert DATE.sub(b"", reply, count=1) == (
        b"HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Type: text/json\r\n\r\n")
