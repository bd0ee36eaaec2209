"""The static file server over real sockets, with a web root and a sibling directory."""

import socket

import pytest

from conftest import APP_JS, INDEX_HTML, SECRET, Service, free_port, get

CACHE_HEADERS = {
    "cache-control": "no-cache, no-store, must-revalidate",
    "pragma": "no-cache",
    "expires": "0",
    "strict-transport-security": "max-age=31536000;includeSubDomains",
}
NOT_FOUND_PAGE = b"<html><head><title>404</title></head><body>Not Found : index.html</body></html>"


def has_cache_headers(headers):
    return all(headers.get(name) == value for name, value in CACHE_HEADERS.items())


@pytest.mark.parametrize("target, body, content_type, cached_not", [
    ("/", INDEX_HTML, "text/html", True),
    ("/index.html", INDEX_HTML, "text/html", True),
    ("/sub/index.html", b"<p>sub</p>\n", "text/html", False),
    ("/app.js?v=2", APP_JS, "application/javascript", False),
    ("/missing", INDEX_HTML, "text/html", True),
    ("/Index.html", INDEX_HTML, "text/html", True),
    ("?x=1", INDEX_HTML, "text/html", True),
    ("http://127.0.0.1/app.js", APP_JS, "application/javascript", False),
])
def test_files_and_the_default_file(running, target, body, content_type, cached_not):
    status, headers, received = get(running.port, target)
    assert (status, received) == (200, body)
    assert headers["content-type"] == content_type
    assert has_cache_headers(headers) == cached_not


def test_missing_file_writes_one_warning_and_serves_the_default(running):
    status, _, body = get(running.port, "/nowhere-else.css")
    assert (status, body) == (200, INDEX_HTML)
    missing = f"exception : File not found: {running.root}/www/nowhere-else.css"
    assert running.wait_for_log(lambda text: text == missing)
    assert running.log_texts("FileConnector").count(missing) == 1


@pytest.mark.parametrize("target", [
    "/../www2/secret.txt",
    "/..%2fwww2/secret.txt",
    "/..%2f..%2fwww2/secret.txt",
    "/%2e%2e/www2/secret.txt",
    "/sub/../../www2/secret.txt",
    "/%2e%2e%2f%2e%2e%2f%2e%2e%2f%2e%2e%2fetc/passwd",
])
def test_paths_outside_the_web_root_are_missing(running, target):
    status, _, body = get(running.port, target)
    assert (status, body) == (200, INDEX_HTML)
    assert SECRET not in body


def test_web_root_without_separator_is_the_directory_and_never_reaches_its_sibling(tmp_path):
    # Joined as text to "<tmp>/www", "/2/secret.txt" would name "<tmp>/www2/secret.txt".
    installation = Service(tmp_path, {"file-connector.path": f"{tmp_path}/www"}).start()
    try:
        status, _, body = get(installation.port, "/2/secret.txt")
        assert (status, body) == (200, INDEX_HTML)
        assert get(installation.port, "/app.js")[::2] == (200, APP_JS)
        assert get(installation.port, "/")[::2] == (200, INDEX_HTML)
    finally:
        installation.stop()


@pytest.mark.parametrize("target", ["/assets", "/assets/", "/./", "/sub"])
def test_directories_are_missing_and_do_not_hang(running, target):
    # raw_request raises socket.timeout after 10 s if the server sends nothing more.
    status, _, body = get(running.port, target)
    assert (status, body) == (200, INDEX_HTML)


FORGED_LINE = "%0d%0a2001-01-01%2000:00:00%20" + "x" * 48 + "%20:%20forged"


@pytest.mark.parametrize("target", ["/index.html%00.png", "/a%1b[31mb", "/" + FORGED_LINE,
                                    "/index.html%0d%0a"])
def test_decoded_control_characters_are_missing_and_never_logged(running, target):
    status, headers, body = get(running.port, target)
    assert (status, body) == (200, INDEX_HTML)
    assert headers["content-type"] == "text/html"
    assert running.wait_for_log(lambda text: "File not found: " in text and "\\x" in text)
    lines = running.log_lines()
    assert not any(line.startswith("2001-01-01") for line in lines)
    assert not any(ch in line for line in lines for ch in "\x00\x1b\r")


@pytest.mark.parametrize("target", ["/%zz", "/a%2"])
def test_undecodable_escapes_get_bad_request(running, target):
    status, _, body = get(running.port, target)
    assert (status, body) == (400, b"")


def test_head_gets_the_headers_only(running):
    with socket.create_connection(("127.0.0.1", running.port), timeout=10) as connection:
        connection.sendall(b"HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        reply = b""
        while True:
            chunk = connection.recv(4096)
            if not chunk:
                break
            reply += chunk
    head, _, body = reply.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK")
    assert f"Content-Length: {len(INDEX_HTML)}".encode() in head
    assert body == b""


def test_missing_default_file_gives_the_not_found_page(tmp_path):
    installation = Service(tmp_path)
    (tmp_path / "www" / "index.html").unlink()
    installation.start()
    try:
        for target in ("/", "/missing"):
            status, headers, body = get(installation.port, target)
            assert (status, body) == (404, NOT_FOUND_PAGE)
            assert headers["content-type"] == "text/html"
            assert headers["transfer-encoding"] == "chunked"
            assert has_cache_headers(headers)
        status, _, body = get(installation.port, "/app.js")
        assert (status, body) == (200, APP_JS)
    finally:
        installation.stop()


def test_with_a_second_port_files_are_served_only_there(tmp_path):
    second = free_port()
    installation = Service(tmp_path, {"service.config-port": str(second)}).start()
    try:
        status, headers, body = get(installation.port, "/app.js")
        assert (status, body) == (404, b"")
        assert headers["strict-transport-security"] == "max-age=31536000;includeSubDomains"
        assert "content-type" not in headers
        status, _, body = get(second, "/app.js")
        assert (status, body) == (200, APP_JS)
        # The interfaces answer on both ports alike.
        for port in (installation.port, second):
            assert get(port, "/api/version")[0] == 200
    finally:
        installation.stop()
