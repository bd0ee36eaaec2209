"""Ends a stand-in when the process that started it is gone.

A test that crashes or is killed by ctest's time-out leaves its stand-ins running; they keep
ctest's output pipe open, so ctest waits for them long after the test ended. Every stand-in
therefore watches its parent and stops itself, through its own SIGTERM handling (the MongoDB
stand-in saves its data there), once the parent has exited.
"""

import os
import signal
import threading
import time


def stop_with_parent(interval=1.0):
    parent = os.getppid()

    def watch():
        while os.getppid() == parent:
            time.sleep(interval)
        os.kill(os.getpid(), signal.SIGTERM)

    threading.Thread(target=watch, name="parent-watch", daemon=True).start()
