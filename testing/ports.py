"""Ports for servers that a test must configure before they start (the service itself).

A port taken from the kernel with bind(("127.0.0.1", 0)) comes from the ephemeral range, from
which the kernel also picks the local ports of outgoing connections; and between the moment a
test closes its probe socket and the moment the server binds, a test running in parallel can
draw the same port. Ports are therefore taken below the ephemeral range and reserved for the
life of the test process by a lock file shared by every test process on the machine.
"""

import fcntl
import os
import random
import socket

_LOW, _HIGH = 20000, 32000
_DIRECTORY = os.path.join("/tmp", f"tavo-test-ports-{os.getuid()}")
_held = {}


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def _reserve(port):
    """Locks the port's file for this process; False when another process holds it."""
    os.makedirs(_DIRECTORY, exist_ok=True)
    handle = open(os.path.join(_DIRECTORY, str(port)), "w")
    try:
        fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        handle.close()
        return False
    _held[port] = handle
    return True


def _bindable(port):
    with socket.socket() as probe:
        try:
            probe.bind(("0.0.0.0", port))
            return True
        except OSError:
            return False


def free_port():
    """A port nobody listens on, reserved for this process until it ends."""
    high = min(_HIGH, _ephemeral_low() - 1)
    for _ in range(1000):
        port = random.randint(_LOW, high)
        if port in _held or not _reserve(port):
            continue
        if _bindable(port):
            return port
    raise RuntimeError("no free port found for a test server")
