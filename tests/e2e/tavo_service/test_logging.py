"""The log under load: the lines of concurrent requests, and a stop while requests come in."""

import re
import signal
import socket
import threading
import time

import pytest

from conftest import LOG_LINE, get, parse_response, wait_until

CONNECTIONS = 16
REQUESTS_PER_CONNECTION = 40


def keep_alive_client(port, targets, answered, stop=None):
    """Sends the targets one after the other on one connection, each after the reply to the
    one before, and records (client port, target) of every complete 200 reply in answered.
    Ends when the targets are done, stop is set, or the server closes the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as connection:
        client_port = connection.getsockname()[1]
        pending = b""
        for target in targets:
            if stop is not None and stop.is_set():
                return
            try:
                connection.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                reply, pending = read_reply(connection, pending)
            except OSError:
                return
            if reply is None:
                return
            assert reply[0] == 200
            answered.append((client_port, target))


def read_reply(connection, pending):
    """One reply with a Content-Length, and the bytes after it; None when the connection ended
    first."""
    while b"\r\n\r\n" not in pending:
        data = connection.recv(65536)
        if not data:
            return None, b""
        pending += data
    head, _, rest = pending.partition(b"\r\n\r\n")
    length = int([line.split(b":")[1] for line in head.split(b"\r\n")
                  if line.lower().startswith(b"content-length:")][0])
    while len(rest) < length:
        data = connection.recv(65536)
        if not data:
            return None, b""
        rest += data
    return parse_response(head + b"\r\n\r\n" + rest[:length]), rest[length:]


def run_clients(port, target_lists, stop=None):
    answered = []
    threads = [threading.Thread(target=keep_alive_client, args=(port, targets, answered, stop))
               for targets in target_lists]
    for thread in threads:
        thread.start()
    return threads, answered


@pytest.mark.parametrize("level, path_lines", [("6", False), ("7", True)])
def test_lines_of_concurrent_requests_are_whole_and_in_each_requests_order(
        service, level, path_lines):
    installation = service({"service.logger-level": level}).start()
    www = installation.root / "www"
    # Missing files: each request writes its request line, then (at debug level) the file's
    # path, the warning, then (at debug level) the default file's path.
    target_lists = [[f"/c{c}/{i}.css" for i in range(REQUESTS_PER_CONNECTION)]
                    for c in range(CONNECTIONS)]
    threads, answered = run_clients(installation.port, target_lists)
    for thread in threads:
        thread.join()
    assert len(answered) == CONNECTIONS * REQUESTS_PER_CONNECTION
    assert installation.stop() == 0

    lines = installation.log_lines()
    assert all(LOG_LINE.match(line) for line in lines)
    texts = installation.log_texts()
    client_ports = {target.split("/")[1]: port for port, target in answered}
    for c, targets in enumerate(target_lists):
        name = f"c{c}"
        expected = []
        for target in targets:
            expected.append(f"GET from 127.0.0.1:{client_ports[name]} @ {target}")
            if path_lines:
                expected.append(f"{www}{target}")
            expected.append(f"exception : File not found: {www}{target}")
        assert [text for text in texts if f"/{name}/" in text] == expected
    # The default file's path, once for each request at debug level.
    assert texts.count(f"{www}/index.html") == (len(answered) if path_lines else 0)


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGQUIT])
def test_stop_while_requests_come_in_loses_no_line(service, sig):
    installation = service({"service.logger-level": "7"}).start()
    stop = threading.Event()
    target_lists = [[f"/s{c}/{i}.js" for i in range(100000)] for c in range(8)]
    threads, answered = run_clients(installation.port, target_lists, stop)
    deadline = time.monotonic() + 20
    while len(answered) < 400 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert installation.stop(sig) == 0
    stop.set()
    for thread in threads:
        thread.join()
    assert len(answered) >= 400

    lines = installation.log_lines()
    assert all(LOG_LINE.match(line) for line in lines)
    texts = set(installation.log_texts())
    www = installation.root / "www"
    for client_port, target in answered:
        assert f"GET from 127.0.0.1:{client_port} @ {target}" in texts
        assert f"exception : File not found: {www}{target}" in texts


def unescaped(text):
    """The text a log line's escaped form was made from: "\\xNN" is that byte, "\\\\" one
    backslash."""
    return re.sub(r"\\x([0-9A-F]{2})|\\\\",
                  lambda match: chr(int(match.group(1), 16)) if match.group(1) else "\\", text)


def test_every_escaped_line_reads_back_to_the_one_text_it_came_from(running):
    www = running.root / "www"
    # A line feed, a backslash followed by the text of that line feed's escape, and two
    # backslashes; a path with a control character is refused before the web root is added.
    paths = {"/n%0Ab.css": "n\nb.css", "/n%5Cx0Ab.css": f"{www}/n\\x0Ab.css",
             "/n%5C%5Cb.css": f"{www}/n\\\\b.css"}
    for target in paths:
        assert get(running.port, target)[0] == 200

    def missing():
        return [unescaped(text) for text in running.log_texts()
                if text.startswith("exception : File not found: ") and "b.css" in text]
    assert wait_until(lambda: len(missing()) == len(paths))
    assert sorted(missing()) == sorted(f"exception : File not found: {path}"
                                       for path in paths.values())
