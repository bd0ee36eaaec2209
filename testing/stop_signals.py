"""Lets a server's main thread wait for SIGTERM or SIGINT, whichever thread the signal lands on.

Python runs a signal handler on the main thread only, once that thread runs Python code again.
The kernel may hand a signal sent to the process to any thread (it passes over one that still
has a signal pending, as on Ctrl+C followed by scripts/run's SIGTERM), and one that lands on
another thread leaves a main thread blocked in accept() asleep until the next connection. Here
the signal's wakeup byte goes to a socket the main thread waits on, from whichever thread took
the signal: the main thread blocks only on that socket (wait()), or on it and its listener
together (a StopSignals is a file object for selectors and event loops).

Once a stop signal has been taken, further ones are ignored: when the interpreter shuts down,
Python puts back the default action of every signal it handles, and a second stop signal that
comes while the server winds down (scripts/run's SIGTERM after the terminal's SIGINT, or the
parent watch's) would then kill it, in the middle of saving its data or with exit code -15.
"""

import signal
import socket

STOP_SIGNALS = (signal.SIGTERM, signal.SIGINT)


def _noted(signum, frame):
    pass  # the wakeup byte is what ends wait()


class StopSignals:
    """Create it on the main thread before the server announces its port; a signal that comes
    before wait() makes wait() return at once. From the moment wait() returns, stop signals
    are ignored."""

    def __init__(self):
        self._reader, self._writer = socket.socketpair()
        self._writer.setblocking(False)
        signal.set_wakeup_fd(self._writer.fileno(), warn_on_full_buffer=False)
        for signum in STOP_SIGNALS:
            signal.signal(signum, _noted)

    def fileno(self):
        """Readable once SIGTERM or SIGINT arrived."""
        return self._reader.fileno()

    def wait(self):
        """Returns once SIGTERM or SIGINT arrived (at once when fileno() is readable), and
        ignores every stop signal from then on. Call it on the main thread."""
        self._reader.recv(1)
        for signum in STOP_SIGNALS:
            signal.signal(signum, signal.SIG_IGN)
