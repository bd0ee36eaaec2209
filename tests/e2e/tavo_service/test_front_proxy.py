"""The service behind the nginx site of packaging/, with nginx run by the test as an ordinary
process (its own prefix and configuration, free ports on 127.0.0.1)."""

import contextlib
import json
import os
import socket
import ssl
import threading

import certificates
import pytest
from front_proxy import FrontProxy, site_limit

from conftest import SOURCE_DIR, get, parse_response, wait_until

SLOW_CLIENTS = 200
# Slow clients come from addresses of their own, so that the per-client limit of the site
# never counts them against the client that expects its answers.
SLOW_ADDRESSES = [f"127.0.1.{n}" for n in range(1, 21)]


@contextlib.contextmanager
def nginx_in_front(tmp_path, installation, limit=None):
    """nginx with the packaged site in front of a started service (with `limit`, that many
    requests in progress per client address); yields (port, TLS files)."""
    tls = certificates.make_certificates(str(tmp_path / "tls"))
    prefix = tmp_path / "nginx"
    prefix.mkdir()
    with FrontProxy(prefix, installation.port, tls, installation.root / "www",
                    limit=limit) as proxy:
        yield proxy.port, tls


@pytest.fixture
def front(tmp_path, service):
    """The service, and nginx in front of it; yields (nginx port, service, TLS files)."""
    installation = service().start()
    with nginx_in_front(tmp_path, installation) as (port, tls):
        yield port, installation, tls


def tls_context(tls):
    return ssl.create_default_context(cafile=tls["ca_cert"])


def https_request(port, tls, request, timeout=10):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as plain:
        with tls_context(tls).wrap_socket(plain, server_hostname="127.0.0.1") as connection:
            connection.sendall(request)
            received = b""
            while chunk := connection.recv(65536):
                received += chunk
    return parse_response(received)


def open_slow_clients(port, tls):
    """SLOW_CLIENTS connections that never finish a request: a quarter each sends nothing,
    stops after the TLS handshake, in the middle of the header, or in the middle of the body."""
    held = []
    for n in range(SLOW_CLIENTS):
        plain = socket.socket()
        plain.bind((SLOW_ADDRESSES[n % len(SLOW_ADDRESSES)], 0))
        plain.settimeout(10)
        plain.connect(("127.0.0.1", port))
        kind = n % 4
        if kind == 0:
            held.append(plain)
            continue
        connection = tls_context(tls).wrap_socket(plain, server_hostname="127.0.0.1")
        if kind == 2:
            connection.sendall(b"GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")
        elif kind == 3:
            connection.sendall(b"POST /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               b"Content-Length: 1000\r\n\r\n{\"data\":")
        held.append(connection)
    return held


def test_normal_requests_are_answered_while_slow_clients_hold_connections(front):
    port, installation, tls = front
    held = open_slow_clients(port, tls)
    try:
        for target, expected in [("/api/version", 200), ("/app.js", 200), ("/", 200),
                                 ("/api/version", 200)]:
            status, _, _ = https_request(port, tls, (
                f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
            ).encode())
            assert status == expected
        body = b'{"data":{}}'
        status, _, _ = https_request(port, tls, b"POST /api/config HTTP/1.1\r\nHost: 127.0.0.1"
                                     b"\r\nConnection: close\r\nContent-Length: %d\r\n\r\n%s"
                                     % (len(body), body))
        assert status == 400  # answered by the administration handler: no command named
    finally:
        for connection in held:
            connection.close()
    # The service saw only the complete requests under /api/, none of the slow ones; nginx
    # served the files itself.
    assert installation.wait_for_log(lambda text: text.startswith("POST from 127.0.0.1:"))
    assert len(installation.log_texts("Application")) == 3


def test_the_site_takes_more_requests_of_one_address_than_the_service_does():
    # Patients behind one address (a hospital network, a carrier's NAT) are to meet the
    # service's own 503 when it is busy, not the site's limit.
    settings = {}
    with open(os.path.join(SOURCE_DIR, "packaging", "tavo_service.properties.example")) as lines:
        for line in lines:
            key, _, value = line.partition("=")
            settings[key.strip()] = value.strip()
    capacity = int(settings["service.max-threads"]) + int(settings["service.max-queued"])
    assert site_limit() >= 2 * capacity


def test_requests_of_one_address_beyond_the_limit_are_told_to_come_back(tmp_path, service):
    # A copy of the site with a small limit, so that the test does not depend on how fast the
    # machine opens connections; the held requests send a byte of their body every second, so
    # that the site's body time-out closes none of them meanwhile.
    installation = service().start()
    limit = 8
    with nginx_in_front(tmp_path, installation, limit) as (port, tls):
        held = []
        done = threading.Event()

        def keep_sending():
            while not done.wait(1):
                for connection in list(held):
                    try:
                        connection.sendall(b" ")
                    except OSError:
                        pass  # closed by nginx: the test then fails on its own

        sender = threading.Thread(target=keep_sending)
        sender.start()
        try:
            for _ in range(limit):
                plain = socket.create_connection(("127.0.0.1", port), timeout=30)
                connection = tls_context(tls).wrap_socket(plain, server_hostname="127.0.0.1")
                connection.sendall(b"POST /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                   b"Content-Length: 1000\r\n\r\n{")
                held.append(connection)
            # nginx counts a request once its header has arrived, so the last ones may need a
            # moment; until then the request is simply answered.
            request = (b"GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       b"Connection: close\r\n\r\n")
            replies = []
            assert wait_until(lambda: replies.append(https_request(port, tls, request)) or
                              replies[-1][0] == 429, timeout=60)
            _, headers, body = replies[-1]
            assert (headers.get("retry-after"), headers.get("content-type")) == (
                "1", "application/json")
            assert json.loads(body) == [{"message": "Too many requests from this address",
                                         "status": "429"}]
        finally:
            done.set()
            sender.join()
            for connection in held:
                connection.close()


def test_a_request_of_a_hundred_fields_passes_the_site(front):
    port, installation, tls = front
    fields = b"".join(b"X-Field-%d: %d\r\n" % (n, n) for n in range(98))
    status, _, body = https_request(port, tls, b"GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    + fields + b"Connection: close\r\n\r\n")
    assert status == 200
    assert b'"version"' in body


# The headers the service sets on a file, and those that nginx adds to a file of its own (its
# validators for caches and byte ranges).
FILE_HEADERS = ["content-type", "content-length", "last-modified", "cache-control", "pragma",
                "expires", "strict-transport-security"]
NGINX_FILE_HEADERS = {"etag", "accept-ranges"}
ALWAYS = {"date", "server", "connection"}


def test_the_site_serves_the_web_root_as_the_service_does(front):
    port, installation, tls = front
    for target in ["/", "/index.html", "/sub/index.html", "/app.js?v=2", "/%61pp.js", "/x.ico",
                   "/missing", "/Index.html", "/assets", "/sub", "/api"]:
        site = https_request(port, tls, (f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                         "Connection: close\r\n\r\n").encode())
        service = get(installation.port, target)
        assert (site[0], site[2]) == (service[0], service[2]), target
        assert ({name: site[1].get(name) for name in FILE_HEADERS} ==
                {name: service[1].get(name) for name in FILE_HEADERS}), target
        assert set(site[1]) - set(FILE_HEADERS) <= ALWAYS | NGINX_FILE_HEADERS, target
    # Only the direct requests reached the service.
    assert installation.wait_for_log(lambda text: text.endswith("@ /api"))
    assert len(installation.log_texts("Application")) == 11


def test_heads_with_any_bytes_reach_the_service_as_one_request_or_none(front):
    port, installation, tls = front
    hidden = b"GET /app.js HTTP/1.1"
    # (X-Pad's value, the status): 0xff where POCO's reader ended a line (bytes 4092 and 8184
    # of the line) or a field, and other bytes; those nginx passes on the service reads whole
    # or refuses.
    cases = [
        (b"a" * 4085 + b"\xff" + hidden, 200),
        (b"a" * 4088 + b"\xff" + hidden, 200),
        (b"a" * 8177 + b"\xff" + hidden[:5], 200),
        (b"a\r\n\xff" + hidden, 400),
        (b"caf\xc3\xa9 \x80\xff", 200),
        (b"a\x7f" + hidden, 400),
        (b"a\x00" + hidden, 400),
    ]
    for pad, expected in cases:
        reply = https_request(port, tls, b"GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: "
                              + pad + b"\r\nConnection: close\r\n\r\n")
        assert reply[0] == expected, pad[-30:]
    # Each request the service answered is logged once, and nothing hidden in a field.
    answered = sum(1 for _, expected in cases if expected == 200)
    assert installation.wait_for_log(
        lambda _: len(installation.log_texts("Application")) >= answered)
    lines = installation.log_texts("Application")
    assert len(lines) == answered
    assert all(line.endswith("@ /api/version") for line in lines)


def test_a_busy_service_answers_503_through_the_site(tmp_path, service):
    installation = service({"service.max-threads": "1", "service.max-queued": "1"}).start()
    with nginx_in_front(tmp_path, installation) as (port, tls):
        # Straight to the service: the one worker waits for the rest of a head, and the queue
        # holds a connection that sends nothing (one that came before the worker took the
        # first is answered 503 and made again; one that hears nothing for 2 s waits).
        served = socket.create_connection(("127.0.0.1", installation.port), timeout=10)
        served.sendall(b"GET /api/version HTTP/1.1\r\nHost: x\r\n")
        held = [served]
        try:
            while True:
                queued = socket.create_connection(("127.0.0.1", installation.port), timeout=2)
                held.append(queued)
                try:
                    assert queued.recv(65536).startswith(b"HTTP/1.1 503 ")
                except socket.timeout:
                    break
            status, headers, _ = https_request(port, tls, b"GET /api/version HTTP/1.1\r\n"
                                               b"Host: 127.0.0.1\r\nConnection: close\r\n\r\n")
            assert (status, headers.get("retry-after")) == (503, "1")
        finally:
            for connection in held:
                connection.close()
    assert installation.wait_for_log(lambda text: text.startswith(
        "connections answered 503 Service Unavailable: "))
