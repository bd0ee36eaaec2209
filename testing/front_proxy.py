"""nginx (Debian's) with the service's site of packaging/ in front of a running service, run as
an ordinary process: its own prefix directory and configuration, a free port on 127.0.0.1, the
site's addresses and certificate paths replaced and everything else as shipped. For the tests
of the deployed shape and the load benchmark."""

import os
import re
import shutil
import subprocess

from ports import free_port
from service_process import port_is_open, wait_until

SITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "packaging",
                    "tavo_service.nginx")


def nginx_binary():
    found = shutil.which("nginx") or shutil.which("nginx", path="/usr/sbin:/sbin")
    assert found, "nginx is missing: scripts/setup installs it"
    return found


LIMIT = re.compile(r"limit_conn tavo_service_clients (\d+);")


def site_limit():
    """The site's limit of requests in progress per client address."""
    with open(SITE) as stream:
        return int(LIMIT.search(stream.read())[1])


# The site's wait for the service's reply, but for the locations that set their own.
READ_TIMEOUT = re.compile(r"\n    proxy_read_timeout \d+s;")


def packaged_site(service_port, port, tls, web_root, limit=None, read_timeout=None):
    """The packaged site for a service on service_port and its web root, listening on
    127.0.0.1:port with the certificate and key of tls (certificates.make_certificates); with
    limit, that many requests in progress per client address instead of the site's own; with
    read_timeout, that many seconds of waiting for the service's reply where the site sets no
    other."""
    with open(SITE) as stream:
        text = stream.read()
    replacements = [
        (r"server 127\.0\.0\.1:8080;", f"server 127.0.0.1:{service_port};"),
        (r"root \S+;", f"root {web_root};"),
        (r"listen 443 ssl;", f"listen 127.0.0.1:{port} ssl;"),
        (r"listen \[::\]:443 ssl;", ""),
        (r"ssl_certificate \S+;", f"ssl_certificate {tls['cert']};"),
        (r"ssl_certificate_key \S+;", f"ssl_certificate_key {tls['key']};"),
    ]
    if limit is not None:
        replacements.append((LIMIT.pattern, f"limit_conn tavo_service_clients {limit};"))
    if read_timeout is not None:
        replacements.append((READ_TIMEOUT.pattern,
                             f"\n    proxy_read_timeout {read_timeout}s;"))
    for pattern, replacement in replacements:
        text, count = re.subn(pattern, replacement, text)
        assert count == 1, f"the site no longer has exactly one '{pattern}'"
    return text


class FrontProxy:
    """nginx with the packaged site, started in `prefix` (an empty directory) in front of the
    service on service_port whose web root is web_root; `workers` nginx worker processes;
    `limit` and `read_timeout` in place of the site's (see packaged_site). Use as a context
    manager or call stop()."""

    def __init__(self, prefix, service_port, tls, web_root, workers=1, limit=None,
                 read_timeout=None):
        prefix = str(prefix)
        self.port = free_port()
        with open(os.path.join(prefix, "site.conf"), "w") as out:
            out.write(packaged_site(service_port, self.port, tls, web_root, limit, read_timeout))
        with open(os.path.join(prefix, "nginx.conf"), "w") as out:
            out.write(f"""
daemon off;
master_process {"on" if workers > 1 else "off"};
worker_processes {workers};
pid {prefix}/nginx.pid;
lock_file {prefix}/nginx.lock;
error_log {prefix}/error.log warn;
events {{ worker_connections 4096; }}
http {{
    access_log off;
    client_body_temp_path {prefix}/body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    include {prefix}/site.conf;
}}
""")
        self.error_log = os.path.join(prefix, "error.log")
        self.process = subprocess.Popen(
            [nginx_binary(), "-p", prefix, "-e", self.error_log, "-c",
             os.path.join(prefix, "nginx.conf")],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if not wait_until(lambda: port_is_open(self.port) or self.process.poll() is not None):
            self.stop()
            raise AssertionError("nginx did not open its port")
        if self.process.poll() is not None:
            message = self.process.stderr.read().decode(errors="replace")
            self.stop()
            raise AssertionError(f"nginx ended: {message}")

    def stop(self):
        if self.process is None:
            return
        self.process.terminate()
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stderr.close()
        self.process = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
