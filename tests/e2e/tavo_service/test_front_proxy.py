"""The service behind the nginx site of packaging/, with nginx run by the test as an ordinary
process (its own prefix and configuration, free ports on 127.0.0.1)."""

import os
import re
import shutil
import socket
import ssl
import subprocess

import certificates
import pytest

from conftest import SOURCE_DIR, free_port, get, parse_response, port_is_open, wait_until

SITE = os.path.join(SOURCE_DIR, "packaging", "tavo_service.nginx")
SLOW_CLIENTS = 200
# Slow clients come from addresses of their own, so that the per-client limit of the site
# never counts them against the client that expects its answers.
SLOW_ADDRESSES = [f"127.0.1.{n}" for n in range(1, 21)]


def nginx_binary():
    found = shutil.which("nginx") or shutil.which("nginx", path="/usr/sbin:/sbin")
    assert found, "nginx is missing: scripts/setup installs it"
    return found


def site_for_test(service_port, nginx_port, tls, web_root):
    """The packaged site with its addresses, certificate paths and web root replaced."""
    text = open(SITE).read()
    for pattern, replacement in [
        (r"server 127\.0\.0\.1:8080;", f"server 127.0.0.1:{service_port};"),
        (r"root \S+;", f"root {web_root};"),
        (r"listen 443 ssl;", f"listen 127.0.0.1:{nginx_port} ssl;"),
        (r"listen \[::\]:443 ssl;", ""),
        (r"ssl_certificate \S+;", f"ssl_certificate {tls['cert']};"),
        (r"ssl_certificate_key \S+;", f"ssl_certificate_key {tls['key']};"),
    ]:
        text, count = re.subn(pattern, replacement, text)
        assert count == 1, f"the site no longer has exactly one '{pattern}'"
    return text


@pytest.fixture
def front(tmp_path, service):
    """The service, and nginx in front of it; yields (nginx port, service, TLS files)."""
    installation = service().start()
    tls = certificates.make_certificates(str(tmp_path / "tls"))
    prefix = tmp_path / "nginx"
    prefix.mkdir()
    port = free_port()
    (prefix / "site.conf").write_text(site_for_test(installation.port, port, tls,
                                                    installation.root / "www"))
    (prefix / "nginx.conf").write_text(f"""
daemon off;
master_process off;
worker_processes 1;
pid {prefix}/nginx.pid;
lock_file {prefix}/nginx.lock;
error_log {prefix}/error.log warn;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    client_body_temp_path {prefix}/body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    include {prefix}/site.conf;
}}
""")
    nginx = subprocess.Popen([nginx_binary(), "-p", str(prefix), "-e", str(prefix / "error.log"),
                              "-c", str(prefix / "nginx.conf")],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        if not wait_until(lambda: port_is_open(port) or nginx.poll() is not None):
            raise AssertionError("nginx did not open its port")
        if nginx.poll() is not None:
            raise AssertionError(f"nginx ended: {nginx.stderr.read().decode(errors='replace')}")
        yield port, installation, tls
    finally:
        nginx.terminate()
        try:
            nginx.wait(timeout=20)
        except subprocess.TimeoutExpired:
            nginx.kill()
            nginx.wait()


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


def test_a_client_address_gets_a_limited_number_of_requests_in_progress(front):
    port, _, tls = front
    held = []
    try:
        for _ in range(20):
            plain = socket.create_connection(("127.0.0.1", port), timeout=10)
            connection = tls_context(tls).wrap_socket(plain, server_hostname="127.0.0.1")
            connection.sendall(b"POST /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               b"Content-Length: 1000\r\n\r\n{")
            held.append(connection)
        # nginx counts a request once its header has arrived, so the last ones may need a
        # moment; until then the request is simply answered.
        request = b"GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
        assert wait_until(lambda: https_request(port, tls, request)[0] == 429, timeout=5)
    finally:
        for connection in held:
            connection.close()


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
