"""Request bodies, their framing and slow clients, against the running service."""

import re
import select
import socket
import time

import pytest

from conftest import parse_response, raw_request

VERSION_REQUEST = b"GET /api/version HTTP/1.1\r\nHost: x\r\n\r\n"
LAST_REQUEST = b"GET /app.js HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"


def replies(data):
    """The status lines of the replies in the bytes a connection received."""
    return [status.decode() for status in re.findall(rb"HTTP/1\.1 (\d{3}) [A-Z]", data)]


def chunked(*chunks):
    return b"".join(b"%x\r\n%s\r\n" % (len(c), c) for c in chunks) + b"0\r\n\r\n"


@pytest.mark.parametrize("target, fields, body", [
    ("/index.html", b"Content-Length: %d\r\n" % len(VERSION_REQUEST), VERSION_REQUEST),
    ("/api/config", b"Content-Length: %d\r\n" % len(VERSION_REQUEST), VERSION_REQUEST),
    ("/api/patient/x", b"Transfer-Encoding: chunked\r\n", chunked(VERSION_REQUEST)),
])
def test_a_body_the_handler_does_not_read_is_no_request(running, target, fields, body):
    sent = (f"POST {target} HTTP/1.1\r\nHost: x\r\n".encode() + fields + b"\r\n" + body +
            LAST_REQUEST)
    received = raw_request(running.port, sent)
    # One reply for the POST and one for the last request on the same connection; none for
    # the request hidden in the body.
    assert len(replies(received)) == 2
    assert b'"version"' not in received
    assert received.endswith(b"console.log('app');\n")


def head_fields(reply):
    """The header fields of a reply, names in lower case."""
    return dict(line.split(b": ", 1) for line in reply.split(b"\r\n\r\n", 1)[0].lower()
                .split(b"\r\n")[1:])


def exchange_keeping_alive(port, request_line, version):
    """The bytes received for the request, asking to keep the connection alive, and a last
    request on the same connection."""
    return raw_request(port, request_line + b" " + version + b"\r\nHost: x\r\n"
                       b"Connection: keep-alive\r\n\r\n" + LAST_REQUEST.replace(b"HTTP/1.1",
                                                                               version))


# A reply to HTTP/1.0 carries no chunked framing, which HTTP/1.0 does not have: a reply of
# known length says it and keeps the connection, one sent as it is made ends with it.
@pytest.mark.parametrize("request_line, version, framing", [
    (b"GET /api/patient/Validate", b"HTTP/1.0", b"content-length"),  # a handler's JSON reply
    (b"HEAD /api/patient/Validate", b"HTTP/1.0", b"content-length"),
    (b"GET /api/config/studies", b"HTTP/1.0", b"content-length"),  # a JSON:API reply
    (b"GET /api/config/jsonapi/x", b"HTTP/1.0", b"content-length"),
    (b"GET /app.js", b"HTTP/1.0", b"content-length"),
    (b"GET /api/version", b"HTTP/1.0", b"connection: close"),
    (b"GET /api/patient/Validate", b"HTTP/1.1", b"transfer-encoding: chunked"),
    (b"GET /api/config/studies", b"HTTP/1.1", b"transfer-encoding: chunked"),
])
def test_replies_are_framed_as_the_request_version_has_it(running, request_line, version,
                                                          framing):
    received = exchange_keeping_alive(running.port, request_line, version)
    fields = head_fields(received)
    assert b"transfer-encoding" not in fields or version == b"HTTP/1.1"
    if framing == b"content-length":
        body = received.split(b"\r\n\r\n", 1)[1]
        if request_line.startswith(b"HEAD"):
            assert body.startswith(b"HTTP/1.0 200 OK\r\n")
        else:
            assert body[int(fields[b"content-length"]):].startswith(b"HTTP/1.0 200 OK\r\n")
    else:
        name, value = framing.split(b": ")
        assert fields[name] == value
    assert received.endswith(b"console.log('app');\n") == (framing != b"connection: close")


def test_a_reply_of_unknown_length_to_http_1_0_ends_with_the_connection(service):
    # Without an index.html the front end's paths get a page made as it is sent.
    installation = service()
    (installation.root / "www" / "index.html").unlink()
    installation.start()
    received = exchange_keeping_alive(installation.port, b"GET /nothing/here", b"HTTP/1.0")
    assert received.startswith(b"HTTP/1.0 404 Not Found\r\n")
    fields = head_fields(received)
    assert b"transfer-encoding" not in fields and b"content-length" not in fields
    assert fields[b"connection"] == b"close"
    assert received.endswith(b"</body></html>")


@pytest.mark.parametrize("value", [b"abc", b"-1", b"1,0", b"5, 5"])
def test_content_length_that_is_no_number_gets_bad_request(running, value):
    status, headers, body = parse_response(raw_request(
        running.port, b"POST /api/config HTTP/1.1\r\nHost: x\r\nContent-Length: " + value +
        b"\r\n\r\n" + LAST_REQUEST))
    assert (status, body) == (400, b"")
    assert headers["connection"].lower() == "close"


def test_silent_and_idle_clients_free_their_worker_soon(service):
    installation = service({"service.max-threads": "2"}).start()
    silent = [socket.create_connection(("127.0.0.1", installation.port)) for _ in range(2)]
    idle = socket.create_connection(("127.0.0.1", installation.port))
    idle.sendall(VERSION_REQUEST.replace(b"/api/version", b"/app.js"))
    started = time.monotonic()
    try:
        # Both workers wait for the silent clients; this request is answered once the server
        # has given up on them (after POCO's default of 60 s it would time out here).
        status, _, _ = parse_response(raw_request(installation.port, LAST_REQUEST, timeout=40))
        assert status == 200
        for connection in silent + [idle]:
            connection.settimeout(40)
            data = b""
            while chunk := connection.recv(65536):
                data += chunk
            assert replies(data) == ([] if connection in silent else ["200"])
        assert time.monotonic() - started < 40
    finally:
        for connection in silent + [idle]:
            connection.close()


def test_a_body_that_falls_below_the_minimum_rate_is_refused(service):
    installation = service({"service.receive-timeout": "1",
                            "service.body-min-rate": "100"}).start()
    length = 200
    with socket.create_connection(("127.0.0.1", installation.port), timeout=30) as connection:
        connection.sendall(b"POST /api/patient/Validate HTTP/1.1\r\nHost: x\r\n"
                           b"Content-Length: %d\r\n\r\n" % length)
        # A byte every quarter second, each well within the receive time-out of the one before.
        sent = 0
        while sent < length and not select.select([connection], [], [], 0.25)[0]:
            connection.sendall(b" ")
            sent += 1
        received = b""
        while chunk := connection.recv(65536):
            received += chunk
    assert sent < length
    assert parse_response(received)[0] == 400
