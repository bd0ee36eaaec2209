"""The demo configuration that scripts/run uses is complete and its web root is served."""

import os

from conftest import SOURCE_DIR, Service, get

PACKAGING = os.path.join(SOURCE_DIR, "packaging")


def demo_settings(path):
    settings = {}
    with open(path) as lines:
        for line in lines:
            line = line.strip()
            if line and not line.startswith("#"):
                key, _, value = line.partition("=")
                settings[key.strip()] = value.strip()
    return settings


def test_demo_configuration_starts_and_serves_the_demo_web_root(tmp_path):
    # Laid out as scripts/run does it, on a free port instead of the demo's own.
    settings = demo_settings(os.path.join(PACKAGING, "demo.properties"))
    del settings["service.server-port"]
    os.symlink(os.path.join(PACKAGING, "demo-www"), tmp_path / "www")
    installation = Service(tmp_path, settings).start()
    try:
        status, headers, body = get(installation.port, "/")
        assert status == 200
        assert b"tavo_service demo" in body
        assert get(installation.port, "/app.js")[1]["content-type"] == "application/javascript"
        assert get(installation.port, "/style.css")[1]["content-type"] == "text/css"
    finally:
        assert installation.stop() == 0
    assert (tmp_path / "log" / "trace.log").exists()
