"""Runs the built tavo_service as a process for the tests of the service as a whole.

Each installation (testing/service_process.py) is a temporary directory holding bin/tavo_service,
the configuration, a web root www/ with the files these tests ask for and a sibling directory
www2/ that must never be served.
"""

import os
import re
import signal
import sys

import pytest

SOURCE_DIR = os.environ.get("TAVO_SOURCE_DIR",
                            os.path.abspath(os.path.join(os.path.dirname(__file__), "../../..")))
sys.path.insert(0, os.path.join(SOURCE_DIR, "testing"))

import service_process  # noqa: E402
# Re-exported for the tests of this folder.
from service_process import (START_TIMEOUT, dechunk, free_port, get,  # noqa: E402,F401
                             parse_response, port_is_open, raw_request, wait_until)

LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d .{48} : ")
INDEX_HTML = b"<html><body>front end</body></html>\n"
APP_JS = b"console.log('app');\n"
SECRET = b"the secret next door\n"


def write_web_root(root):
    www = root / "www"
    (www / "sub").mkdir(parents=True)
    (www / "assets").mkdir()
    (www / "index.html").write_bytes(INDEX_HTML)
    (www / "app.js").write_bytes(APP_JS)
    (www / "sub" / "index.html").write_bytes(b"<p>sub</p>\n")
    (www / "x.ico").write_bytes(b"\0\0\1\0")
    (root / "www2").mkdir()
    (root / "www2" / "secret.txt").write_bytes(SECRET)


class Service(service_process.Service):
    """An installation with this folder's web root."""

    def __init__(self, root, settings=None, remove=()):
        if service_process.SERVICE_BIN and not (root / "www").exists():
            write_web_root(root)
        super().__init__(root, settings, remove)


@pytest.fixture
def service(tmp_path):
    """A factory of services in this test's directory; every started one is stopped after."""
    made = []

    def make(settings=None, remove=(), root=None):
        instance = Service(root or tmp_path / f"s{len(made)}", settings, remove)
        made.append(instance)
        return instance

    yield make
    for instance in made:
        instance.stop(signal.SIGKILL)


@pytest.fixture(scope="module")
def running(tmp_path_factory):
    """One service with the plain test configuration, shared by the tests of a module."""
    installation = Service(tmp_path_factory.mktemp("service")).start()
    yield installation
    installation.stop()
