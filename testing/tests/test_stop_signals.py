"""A stop signal (SIGTERM, or SIGINT as from Ctrl+C) ends each server of this folder at once and
cleanly, with a client connected, whichever of the server's threads the kernel hands the signal
to, and also when a second signal follows the first at once (scripts/run's SIGTERM after the
terminal's SIGINT)."""

import ctypes
import os
import signal
import socket
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from smtp_server import SmtpServer  # noqa: E402
from standin_process import StandIn  # noqa: E402

FIXTURE = os.path.join(HERE, "..", "fixtures", "velmoran_demo.json")

# The servers stop in well under a second; the limit leaves room for a loaded machine and still
# fails a server that waits for a connection that never comes.
STOP_LIMIT = 5.0

SERVERS = {
    "mongo_standin": lambda tmp_path: StandIn("mongo_standin.py", "--data", tmp_path / "data"),
    "capture_server_fake": lambda tmp_path: StandIn("velmoran_fake.py", "--fixture", FIXTURE),
    "smtp_server": lambda tmp_path: SmtpServer(tmp_path, tls=False),
}

_libc = ctypes.CDLL(None, use_errno=True)


def threads_of(pid):
    return sorted(int(tid) for tid in os.listdir(f"/proc/{pid}/task"))


def signal_thread(pid, tid, signum):
    """Sends signum to one thread of the process, as the kernel may choose it for a signal sent
    to the process."""
    if _libc.tgkill(pid, tid, signum) != 0:
        raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))


def connected_client(port):
    """A client connected to the server and silent, so that the server holds a connection (and,
    for the servers with a thread per connection, a thread blocked reading it)."""
    client = socket.create_connection(("127.0.0.1", port), timeout=10)
    time.sleep(0.2)  # let the server take the connection
    return client


def assert_stops(server):
    try:
        code = server.process.wait(timeout=STOP_LIMIT)
    except Exception:
        server.process.kill()
        raise
    assert code == 0
    assert server.process.stdout.read() == ""  # nothing after the announcement


@pytest.mark.parametrize("name", SERVERS)
@pytest.mark.parametrize("signals", [[signal.SIGTERM], [signal.SIGINT],
                                     [signal.SIGINT, signal.SIGTERM]],
                         ids=["term", "int", "int_then_term"])
def test_a_stop_signal_to_the_process_ends_the_server(tmp_path, name, signals):
    server = SERVERS[name](tmp_path)
    client = connected_client(server.port)
    try:
        for signum in signals:
            server.process.send_signal(signum)
        assert_stops(server)
    finally:
        client.close()
        server.stop()


@pytest.mark.parametrize("name", SERVERS)
def test_stop_signals_that_keep_coming_while_the_server_ends_leave_it_ending_cleanly(tmp_path,
                                                                                    name):
    # Also while the interpreter shuts down, where Python would put back the default action.
    server = SERVERS[name](tmp_path)
    client = connected_client(server.port)
    try:
        server.process.send_signal(signal.SIGINT)
        deadline = time.monotonic() + STOP_LIMIT
        while server.process.poll() is None and time.monotonic() < deadline:
            server.process.send_signal(signal.SIGTERM)
            time.sleep(0.0005)
        assert_stops(server)
    finally:
        client.close()
        server.stop()


@pytest.mark.parametrize("name", SERVERS)
@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT], ids=["term", "int"])
def test_a_stop_signal_that_lands_on_another_thread_ends_the_server(tmp_path, name, signum):
    server = SERVERS[name](tmp_path)
    client = connected_client(server.port)
    try:
        pid = server.process.pid
        others = [tid for tid in threads_of(pid) if tid != pid]
        assert others  # every server watches its parent from a thread of its own
        signal_thread(pid, others[-1], signum)
        assert_stops(server)
    finally:
        client.close()
        server.stop()
