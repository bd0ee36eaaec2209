"""HTTPS on both ports with a certificate made for the test, and the TLS start checks."""

import select
import socket
import ssl
import subprocess
import time

import certificates
import pytest

from conftest import Service, free_port, raw_request, wait_until

VERSION_BODY = b'{\n  "version":"2.0.7"\n}'


@pytest.fixture(scope="module")
def tls(tmp_path_factory):
    return certificates.make_certificates(str(tmp_path_factory.mktemp("certificates")))


@pytest.fixture(scope="module")
def running(tmp_path_factory, tls):
    second = free_port()
    installation = Service(tmp_path_factory.mktemp("https"), {
        "service.use-ssl": "true",
        "service.ssl-private-key": tls["key"],
        "service.ssl-certificate": tls["cert"],
        "service.config-port": str(second),
    }).start()
    yield installation
    installation.stop()


def client_context(ca_file, version):
    context = ssl.create_default_context(cafile=ca_file)
    context.minimum_version = version
    context.maximum_version = version
    return context


@pytest.mark.parametrize("version", [ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3])
def test_both_ports_speak_https_with_the_certificate(running, tls, version):
    for port in (running.port, running.second_port()):
        reply = raw_request(port, b"GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                            tls_context=client_context(tls["ca_cert"], version))
        assert reply.startswith(b"HTTP/1.1 200 OK\r\n")
        assert reply.endswith(b"\r\n\r\n" + VERSION_BODY)


def test_tls_1_1_is_refused(running):
    result = subprocess.run(
        ["openssl", "s_client", "-connect", f"127.0.0.1:{running.port}", "-tls1_1",
         "-cipher", "DEFAULT:@SECLEVEL=0"],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=20)
    assert result.returncode != 0
    assert "alert protocol version" in result.stderr + result.stdout


def test_plain_http_is_not_answered_on_an_https_port(running):
    try:
        reply = raw_request(running.port, b"GET /api/version HTTP/1.1\r\nHost: x\r\n\r\n")
    except ConnectionResetError:
        reply = b""
    assert VERSION_BODY not in reply


@pytest.mark.parametrize("files, named", [
    ({}, "service.ssl-private-key"),
    ({"service.ssl-private-key": "KEY"}, "service.ssl-certificate"),
])
def test_tls_without_files_stops_the_start(tmp_path, tls, files, named):
    settings = {"service.use-ssl": "true"}
    settings.update({key: tls["key"] for key in files})
    result = Service(tmp_path, settings).run()
    assert result.returncode == 70
    assert named in result.stderr


def test_key_of_another_certificate_stops_the_start(tmp_path, tls):
    other = certificates.make_certificates(str(tmp_path / "other"))
    installation = Service(tmp_path / "s", {
        "service.use-ssl": "true",
        "service.ssl-private-key": other["key"],
        "service.ssl-certificate": tls["cert"],
    })
    result = installation.run()
    assert result.returncode == 70
    assert "service.ssl-private-key does not belong to service.ssl-certificate" in result.stderr


@pytest.mark.parametrize("key", [
    "service.ssl-private-key", "service.ssl-certificate", "service.ssl-root-certificate"])
@pytest.mark.parametrize("fault", ["missing", "no PEM"])
def test_a_tls_file_that_cannot_be_used_stops_the_start_naming_its_key(tmp_path, tls, key, fault):
    files = {"service.ssl-private-key": tls["key"], "service.ssl-certificate": tls["cert"],
             "service.ssl-root-certificate": tls["ca_cert"]}
    files[key] = str(tmp_path / "faulty.pem")
    if fault == "no PEM":
        (tmp_path / "faulty.pem").write_text("not a PEM file\n")
    result = Service(tmp_path / "s", dict(files, **{"service.use-ssl": "true"})).run()
    assert result.returncode == 70
    assert f"{key}: {files[key]} cannot be used: " in result.stderr


def test_clients_that_never_finish_the_handshake_are_let_go(running):
    silent = socket.create_connection(("127.0.0.1", running.port))
    partial = socket.create_connection(("127.0.0.1", running.port))
    # The first bytes of a TLS record, and then nothing.
    partial.sendall(b"\x16\x03\x01")
    try:
        for connection in (silent, partial):
            # Each read of the handshake waits at most the receive time-out (POCO's default
            # of 60 s would run into this client's 40 s).
            connection.settimeout(40)
            assert connection.recv(100) == b""
    finally:
        silent.close()
        partial.close()


def client_hello(ca_file):
    """The first flight of a real TLS client: its ClientHello record."""
    outgoing = ssl.MemoryBIO()
    client = client_context(ca_file, ssl.TLSVersion.TLSv1_3).wrap_bio(
        ssl.MemoryBIO(), outgoing, server_hostname="127.0.0.1")
    with pytest.raises(ssl.SSLWantReadError):
        client.do_handshake()
    return outgoing.read()


RECEIVE_TIMEOUT = 2
# What a busy machine may add to the receive time-out before the service acts on it.
MARGIN = 8


def test_a_handshake_sent_slowly_is_let_go_at_the_receive_time_out(tmp_path, tls):
    # A byte of the ClientHello each quarter second, each well within the receive time-out of
    # the one before: the service lets the client go once the receive time-out from its first
    # byte is over, and not only once the whole ClientHello has been trickled.
    installation = Service(tmp_path, {
        "service.use-ssl": "true",
        "service.ssl-private-key": tls["key"],
        "service.ssl-certificate": tls["cert"],
        "service.receive-timeout": str(RECEIVE_TIMEOUT),
    }).start()
    hello = client_hello(tls["ca_cert"])
    assert len(hello) > (RECEIVE_TIMEOUT + MARGIN) * 4
    connection = socket.create_connection(("127.0.0.1", installation.port), timeout=30)
    try:
        started = time.monotonic()
        closed = False
        for sent in range(len(hello)):
            if time.monotonic() - started > RECEIVE_TIMEOUT + MARGIN:
                break
            try:
                connection.sendall(hello[sent:sent + 1])
                if select.select([connection], [], [], 0.25)[0]:
                    closed = connection.recv(100) == b""
            except (BrokenPipeError, ConnectionResetError):
                closed = True
            if closed:
                break
        assert closed, f"the service still waits for the handshake after {sent + 1} bytes"
    finally:
        connection.close()
        installation.stop()


@pytest.mark.parametrize("closing_alert", [True, False], ids=["with alert", "without alert"])
def test_a_client_that_ends_its_connection_between_requests_leaves_no_error(
        tmp_path, tls, closing_alert):
    # One worker: the next connection is served only once the first one has ended, so its
    # request line is written after anything the first connection's end would log.
    installation = Service(tmp_path, {
        "service.use-ssl": "true",
        "service.ssl-private-key": tls["key"],
        "service.ssl-certificate": tls["cert"],
        "service.max-threads": "1",
    }).start()
    try:
        context = client_context(tls["ca_cert"], ssl.TLSVersion.TLSv1_3)
        plain = socket.create_connection(("127.0.0.1", installation.port), timeout=10)
        connection = context.wrap_socket(plain, server_hostname="127.0.0.1")
        connection.sendall(b"GET /api/version HTTP/1.1\r\nHost: x\r\n\r\n")
        reply = b""
        while not reply.endswith(VERSION_BODY):
            reply += connection.recv(4096)
        if closing_alert:
            connection.unwrap().close()
        else:
            connection.close()  # Python sends no closing alert: the TCP connection just ends
        second = raw_request(installation.port, b"GET /api/version?second HTTP/1.1\r\nHost: x"
                                                b"\r\nConnection: close\r\n\r\n",
                             tls_context=context)
        assert second.endswith(VERSION_BODY)
        assert wait_until(lambda: len([t for t in installation.log_texts("Application")
                                       if t.startswith("GET from")]) == 2)
        # Nor did the port probe of the start.
        assert installation.log_texts("ErrorHandler") == []
    finally:
        installation.stop()
