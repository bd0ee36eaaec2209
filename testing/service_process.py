"""Runs the built tavo_service as a process for the tests of the service as a whole.

Each installation is a directory holding bin/tavo_service (a link to the built binary named by
TAVO_SERVICE_BIN, so that the service finds bin/tavo_service.properties next to it), the
configuration, a web root www/ and the log directory log/. Also the raw HTTP helpers those
tests share.
"""

import os
import pty
import signal
import socket
import subprocess
import threading
import time

from ports import free_port

SERVICE_BIN = os.environ.get("TAVO_SERVICE_BIN", "")
START_TIMEOUT = 30
# A service ends a second or so after its stop signal; the sanitizers' check of its memory at
# exit, after a large study, took more than 20 s on a machine loaded to five times its cores.
# Only a service that hangs is killed.
STOP_TIMEOUT = 120
# libmongoc keeps counters in /dev/shm/mongoc-<pid> from the moment it is loaded and removes the
# file when the process exits normally. A process that is killed leaves it behind, and a later
# process with the same id then writes "Falling back to malloc for counters." to standard
# error, which the tests read. The counters serve only outside monitoring tools.
SERVICE_ENVIRONMENT = {"MONGOC_DISABLE_SHM": "1"}

# libmongoc 1.23 (Debian's) now and then loses one copy of a server reply (copied in the cursor's
# refresh and never destroyed) when a cursor's find meets a member that is no longer primary,
# which a service built with the sanitizers reports as a leak when it exits. A service that meets
# elections runs with that one path of the driver left out of the leak check; every other leak
# is still reported. The slow unwinder lets the suppression see the driver's frames: libbson and
# libmongoc are built without frame pointers, where the fast one stops in bson_malloc.
DRIVER_LEAK_SUPPRESSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                        "driver_leaks.supp")


def election_environment():
    """The sanitizer options of a service that meets MongoDB elections."""
    def joined(name, option):
        return ":".join(part for part in (os.environ.get(name, ""), option) if part)
    return {"ASAN_OPTIONS": joined("ASAN_OPTIONS", "fast_unwind_on_malloc=0"),
            "LSAN_OPTIONS": joined("LSAN_OPTIONS", f"suppressions={DRIVER_LEAK_SUPPRESSIONS}"
                                                         ":print_suppressions=0")}


# The keys without a default, with values that let the service start; tests replace them.
REQUIRED = {
    "edc-connector.velmoran.server-url": "127.0.0.1",
    "notifier.sms.smtp-host": "127.0.0.1",
    "notifier.sms.smtp-port": "2525",
    "notifier.sms.smpt-user": "u",
    "notifier.sms.smpt-pass": "p",
    "notifier.sms.smpt-sender": "s@example.test",
    "notifier.sms.sms-user": "u",
    "notifier.sms.sms-pass": "p",
    "notifier.sms.sms-provider": "sms.example.test",
    "notifier.sms.sms-from": "Test",
}


def port_is_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def wait_until(condition, timeout=START_TIMEOUT, interval=0.05):
    """Polls condition until it holds; False when the timeout passed first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(interval)
    return False


class Terminal:
    """A pseudo-terminal for a process's standard error; what the process writes to it is
    copied into a file until the process has ended."""

    def __init__(self, out):
        self.master, self.slave = pty.openpty()
        self.out = out
        self.reader = threading.Thread(target=self._copy, daemon=True)

    def started(self):
        os.close(self.slave)
        self.reader.start()

    def _copy(self):
        while True:
            try:
                data = os.read(self.master, 65536)
            except OSError:
                break
            if not data:
                break
            self.out.write(data.decode(errors="replace").replace("\r\n", "\n"))
            self.out.flush()

    def close(self):
        self.reader.join(timeout=10)
        os.close(self.master)


class Service:
    """One installation of the service and, once started, its process.

    settings replace or add configuration keys ("{port}" in a value stands for the main port
    chosen here); remove leaves keys out. A web root with an index.html is written unless the
    installation already has one."""

    def __init__(self, root, settings=None, remove=()):
        if not SERVICE_BIN:
            import pytest
            pytest.skip("TAVO_SERVICE_BIN is not set")
        self.root = root
        self.bin = root / "bin"
        self.bin.mkdir(parents=True, exist_ok=True)
        self.executable = self.bin / "tavo_service"
        if not self.executable.exists():
            self.executable.symlink_to(SERVICE_BIN)
        if not (root / "www").exists():
            (root / "www").mkdir()
            (root / "www" / "index.html").write_bytes(b"<html><body>front end</body></html>\n")
        self.port = free_port()
        config = dict(REQUIRED)
        config["file-connector.path"] = f"{root}/www/"
        config["service.server-port"] = str(self.port)
        config["service.logger-path"] = f"{root}/log/"
        config.update({key: str(value).format(port=self.port) for key, value in
                       (settings or {}).items()})
        for key in remove:
            config.pop(key, None)
        self.config = config
        with open(self.bin / "tavo_service.properties", "w") as out:
            for key, value in config.items():
                out.write(f"{key} = {value}\n")
        self.process = None
        self.terminal = None

    @property
    def log_directory(self):
        return self.root / "log"

    def second_port(self):
        return int(self.config.get("service.config-port", "0"))

    def run(self, *args, timeout=START_TIMEOUT, prefix=()):
        """Runs the service to its end (for start failures and --help). prefix goes before
        the command (such as setpriv's, to run it as another user)."""
        return subprocess.run([*prefix, str(self.executable), *args], cwd=self.root,
                              capture_output=True, text=True, timeout=timeout,
                              env=dict(os.environ, **SERVICE_ENVIRONMENT))

    def start(self, *args, terminal=False, env=None, prefix=()):
        """Starts the service and waits until its ports accept connections.

        With terminal, its standard error is a terminal (a pseudo-terminal whose output is
        collected into stderr.txt), as when someone runs it in a console. env adds variables
        to the process's environment; prefix goes before the command, as for run()."""
        self.stdout = open(self.root / "stdout.txt", "w+")
        self.stderr = open(self.root / "stderr.txt", "w+")
        self.terminal = Terminal(self.stderr) if terminal else None
        self.process = subprocess.Popen([*prefix, str(self.executable), *args], cwd=self.root,
                                        stdout=self.stdout,
                                        stderr=self.terminal.slave if terminal else self.stderr,
                                        env=dict(os.environ, **SERVICE_ENVIRONMENT,
                                                 **(env or {})))
        if self.terminal:
            self.terminal.started()
        deadline = time.monotonic() + START_TIMEOUT
        ports = [self.port] + ([self.second_port()] if self.second_port() else [])
        while not all(port_is_open(port) for port in ports):
            if self.process.poll() is not None:
                raise AssertionError(f"service ended with {self.process.returncode}: "
                                     f"{self.stderr_text()}")
            if time.monotonic() > deadline:
                self.stop()
                raise AssertionError("service did not open its port")
            time.sleep(0.05)
        return self

    def stop(self, sig=signal.SIGTERM, timeout=STOP_TIMEOUT):
        """Sends sig and returns the exit code; kills the process if it does not end within
        timeout seconds."""
        if self.process is None:
            return None
        if self.process.poll() is None:
            self.process.send_signal(sig)
            try:
                self.process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        code = self.process.returncode
        self.process = None
        if self.terminal:
            self.terminal.close()
        self.stdout.close()
        self.stderr.close()
        return code

    def stderr_text(self):
        return (self.root / "stderr.txt").read_text(errors="replace")

    def log_lines(self):
        """The lines of trace.log after POCO's rotation tag."""
        path = self.log_directory / "trace.log"
        if not path.exists():
            return []
        lines = path.read_text(errors="replace").splitlines()
        return [line for line in lines if not line.startswith("# Log file created/rotated")]

    def log_texts(self, source=None):
        """The message texts, optionally only those of one logger."""
        texts = []
        for line in self.log_lines():
            if source is None or line[20:68].strip() == source:
                texts.append(line[71:])
        return texts

    def wait_for_log(self, predicate, timeout=15):
        return wait_until(lambda: any(predicate(text) for text in self.log_texts()), timeout)


def raw_request(port, data, timeout=10, tls_context=None):
    """Sends bytes and reads until the server closes the connection or the timeout passes.

    Returns the bytes received; raises socket.timeout when the server sends nothing more
    before the timeout without closing (a hang)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as plain:
        connection = (tls_context.wrap_socket(plain, server_hostname="127.0.0.1") if tls_context
                      else plain)
        connection.sendall(data)
        received = b""
        while True:
            chunk = connection.recv(65536)
            if not chunk:
                return received
            received += chunk


def get(port, target, method="GET", headers=b""):
    """One request with "Connection: close"; returns (status, headers dict, body)."""
    request = (f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
               .encode("latin-1") + headers + b"\r\n")
    return parse_response(raw_request(port, request))


def parse_response(data):
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    if headers.get("transfer-encoding", "").lower() == "chunked":
        body = dechunk(body)
    return status, headers, body


def dechunk(body):
    result = b""
    while body:
        size_line, _, body = body.partition(b"\r\n")
        size = int(size_line.split(b";")[0], 16)
        if size == 0:
            break
        result += body[:size]
        body = body[size + 2:]
    return result


__all__ = ["SERVICE_BIN", "START_TIMEOUT", "REQUIRED", "Service", "Terminal", "dechunk",
           "free_port", "get", "parse_response", "port_is_open", "raw_request", "wait_until"]
