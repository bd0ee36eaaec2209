"""Starts a stand-in server of this folder as a child process for the length of a test.

Every stand-in takes "--port N" (0: pick a free port), binds 127.0.0.1 only, prints exactly one
line "listening on 127.0.0.1:<port>" to standard output once it accepts connections, and writes
nothing else there (its own log goes to standard error).
"""

import os
import signal
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ANNOUNCEMENT = "listening on 127.0.0.1:"
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


class StandIn:
    """A running stand-in; use as a context manager or call stop(). Its log goes to the
    caller's standard error, or to the open file `log`."""

    def __init__(self, script, *args, port=0, log=None):
        self.script = script
        self.args = [str(a) for a in args]
        self.port = port
        self.log = log
        self.process = None
        self.start()

    def start(self):
        command = [PYTHON, os.path.join(HERE, self.script), "--port", str(self.port), *self.args]
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=self.log,
                                        text=True)
        line = self.process.stdout.readline()
        if not line.startswith(ANNOUNCEMENT):
            self.stop()
            raise RuntimeError(f"{self.script} did not announce its port: {line!r}")
        self.port = int(line[len(ANNOUNCEMENT):].strip())

    @property
    def host(self):
        return "127.0.0.1"

    def stop(self):
        """Stops the process; the port is kept so that start() brings it back on the same one."""
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        self.process = None

    def restart(self):
        self.stop()
        self.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
