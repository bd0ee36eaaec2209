"""The mistakes an operator makes in a first hour with the service, against the whole system: a
configuration that cannot work is refused at start with exit code 70 and its key and value on
standard error (a misspelt key named beside it), a directory the service's user cannot use
too, the log lies in the directory asked for, the servers listen on the address given, and no
request text starts a log line of its own."""

import os
import re
import shutil
import tempfile
from pathlib import Path

import pytest

import flows
from conftest import (
    ACTIVE_PATIENT_ID, ACTIVE_PATIENT_PASSWORD, PATIENT_ID, PATIENT_PASSWORD, STAFF_PASSWORD,
    STAFF_USER, STUDY_DB, Client,
    module_system,
)
from ports import free_port
from service_process import Service, get, port_is_open
from standin_process import StandIn

LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d .{48} : ")
# What a request would like to see as a line of its own in the log.
FORGED = "2031-01-01 00:00:00 ErrorHandler                                     : FORGED"

# Keys each installation sets for itself.
OWN_KEYS = ("service.server-port", "file-connector.path", "service.logger-path")
UNREAD = "configuration key '{}' is unknown: no part of the service reads it"
NOBODY = 65534


@pytest.fixture(scope="module")
def system(tmp_path_factory):
    # Level 7: attribute values of JSON:API writes are logged at debug level.
    yield from module_system(tmp_path_factory, level=7)


def installation(system, root, settings=None, remove=()):
    """A further service with the system's configuration (its stand-ins, TLS files and
    credentials), changed by settings and remove."""
    config = {key: value for key, value in system.service.config.items() if key not in OWN_KEYS}
    config.update(settings or {})
    return Service(root, config, remove)


POCO_FILE_LOG = {"logging.channels.file.class": "FileChannel",
                 "logging.loggers.root.channel": "file"}

REFUSED = {
    "capture-server URL": (
        {"edc-connector.velmoran.server-url": "https://127.0.0.1:8090"},
        "Invalid argument: edc-connector.velmoran.server-url: https://127.0.0.1:8090 is no host "
        "name or address; give the scheme in edc-connector.velmoran.server-scheme, the port in "
        "edc-connector.velmoran.server-port"),
    "capture-server host empty": (
        {"edc-connector.velmoran.server-url": ""},
        "Invalid argument: edc-connector.velmoran.server-url is empty; it has no default"),
    "SMTP host empty": (
        {"notifier.sms.smtp-host": ""},
        "Invalid argument: notifier.sms.smtp-host is empty; it has no default"),
    "MongoDB host empty": (
        {"db.server-url": ""},
        "Invalid argument: db.server-url is empty; leave the key out for its default "
        "'localhost'"),
    "audit database empty": (
        {"audit-log.database-name": ""},
        "Invalid argument: audit-log.database-name is empty; leave the key out for its "
        "default 'AUDIT'"),
    "hexadecimal port": (
        {"service.server-port": "0x50"},
        "Syntax error: service.server-port: 0x50 is no decimal integer"),
    "listening address no IP address": (
        {"service.server-address": "localhost"},
        "Invalid argument: service.server-address: localhost is no IPv4 or IPv6 address"),
    # Not writable, even for root.
    "log directory not writable": (
        {"service.logger-path": "/sys"},
        "Invalid argument: service.logger-path: /sys/ is not writable: "),
    "POCO log file's directory cannot be made": (
        dict(POCO_FILE_LOG, **{"logging.channels.file.path": "/sys/tavo/trace.log"}),
        "Invalid argument: logging.channels.file.path: /sys/tavo/trace.log cannot be made: "),
    # It would be taken from the working directory, "/" under --daemon.
    "POCO log file's path relative": (
        dict(POCO_FILE_LOG, **{"logging.channels.file.path": "log/trace.log"}),
        "Invalid argument: logging.channels.file.path: log/trace.log is not absolute"),
    # The driver's reasons, which every request would meet.
    "MongoDB URI with a port out of range": (
        {"db.server-url": "mongodb://127.0.0.1:99999/?replicaSet="},
        "Invalid argument: db.server-url: mongodb://127.0.0.1:99999/?replicaSet= cannot be used: "
        "Invalid host string in URI (Port could not be parsed)"),
    "MongoDB URI with an option's value no number": (
        {"db.server-url": "mongodb://127.0.0.1/?connectTimeoutMS=abc"},
        "Invalid argument: db.server-url: mongodb://127.0.0.1/?connectTimeoutMS=abc cannot be "
        'used: Unsupported value for "connecttimeoutms": "abc"'),
    # The driver would take the password's tail for a host, and show it wherever it names one.
    "MongoDB password with an unescaped @": (
        {"db.server-url": "mongodb://user:p@ss@127.0.0.1/"},
        'Invalid argument: db.server-url: mongodb://127.0.0.1/ cannot be used: its user name or '
        'password holds an "@" that is not written as %40'),
}


@pytest.mark.parametrize("case", REFUSED)
def test_a_configuration_that_cannot_work_is_refused_at_start_naming_key_and_value(
        system, tmp_path, case):
    settings, message = REFUSED[case]
    service = installation(system, tmp_path, settings)
    result = service.run()
    assert result.returncode == 70
    assert message in result.stderr
    assert "ss@" not in result.stderr  # no part of a password
    assert not port_is_open(service.port)
    assert service.log_lines() == []


def configuration_folder(service):
    """The configuration file's path made a folder, as a mistaken copy leaves it."""
    path = service.bin / "tavo_service.properties"
    path.unlink()
    path.mkdir()
    return f"Cannot open file: {path} is a directory, not a configuration file"


@pytest.mark.parametrize("args", [(), ("--help",), ("--daemon",)])
@pytest.mark.parametrize("mistake", [
    lambda service: (REFUSED["MongoDB URI with a port out of range"][1]),
    configuration_folder,
], ids=["MongoDB URI", "configuration folder"])
def test_a_mongodb_uri_or_configuration_file_that_cannot_be_used_is_refused_also_for_help_and_daemon(
        system, tmp_path, mistake, args):
    service = installation(system, tmp_path,
                           REFUSED["MongoDB URI with a port out of range"][0])
    message = mistake(service)
    result = service.run(*args, timeout=30)
    assert result.returncode == 70
    assert message in result.stderr
    assert not port_is_open(service.port)


def test_a_misspelt_key_is_named_on_standard_error_beside_the_failure_it_causes(
        system, tmp_path):
    service = installation(system, tmp_path, {"notifier.sms.smtp-hots": "127.0.0.1"},
                           remove=["notifier.sms.smtp-host"])
    result = service.run()
    assert result.returncode == 70
    assert "Not found: notifier.sms.smtp-host" in result.stderr
    assert UNREAD.format("notifier.sms.smtp-hots") in result.stderr


def test_a_misspelt_key_of_a_service_that_starts_goes_to_standard_error_and_the_log(
        system, tmp_path):
    service = installation(system, tmp_path, {"service.server-prot": "9000"}).start()
    assert service.stop() == 0
    assert service.stderr_text().splitlines() == [UNREAD.format("service.server-prot")]
    assert UNREAD.format("service.server-prot") in service.log_texts("Application")


@pytest.mark.parametrize("configured, directory", [
    ("log", "bin/log"),
    ("../logs/daily", "logs/daily"),
    ("{root}/absolute", "absolute"),
    ("{root}/with-separator/", "with-separator"),
])
def test_the_log_lies_in_the_directory_asked_for(system, tmp_path, configured, directory):
    service = installation(system, tmp_path,
                           {"service.logger-path": configured.format(root=tmp_path)})
    service.start()
    assert service.stop() == 0
    log = tmp_path / directory / "trace.log"
    text = log.read_text()
    assert "tavo_service [2.0.7]" in text
    assert ": Stopping on signal 15 (Terminated)\n" in text and ": Stopped\n" in text
    assert not (log.parent.parent / "trace.log").exists()


def test_the_directory_of_a_poco_log_file_is_made(system, tmp_path):
    log = tmp_path / "poco" / "new" / "trace.log"
    service = installation(system, tmp_path,
                           dict(POCO_FILE_LOG, **{"logging.channels.file.path": str(log)}))
    service.start()
    assert service.stop() == 0
    assert "tavo_service [2.0.7]" in log.read_text()


class UnprivilegedInstallation:
    """A plain-HTTP service in a directory that another user can reach, run as the user nobody
    when the tests run as root (a root process reads and writes everywhere), else as the
    tests' own user. deny_reading and deny_writing take the service's user's access."""

    def __init__(self, system, settings=None):
        self.base = tempfile.mkdtemp(prefix="tavo-user-")
        os.chmod(self.base, 0o755)
        self.service = installation(
            system, Path(self.base), dict({"service.use-ssl": "false"}, **(settings or {})),
            remove=["service.ssl-private-key", "service.ssl-certificate"])
        self.as_root = os.geteuid() == 0
        self.prefix = (["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
                       if self.as_root else [])
        self.log = self.service.log_directory
        self.log.mkdir()
        if self.as_root:
            os.chown(self.log, NOBODY, NOBODY)

    def deny_reading(self, path):
        if self.as_root:
            os.chown(path, 0, 0)
            os.chmod(path, 0o700 if path.is_dir() else 0o600)
        else:
            os.chmod(path, 0)

    def deny_writing(self, directory):
        if self.as_root:
            os.chown(directory, 0, 0)
        os.chmod(directory, 0o755 if self.as_root else 0o555)

    def cleanup(self):
        self.service.stop()
        for path in (self.service.root / "www", self.log):
            os.chmod(path, 0o755)
        shutil.rmtree(self.base, ignore_errors=True)


@pytest.fixture
def unprivileged(system):
    made = []

    def make(settings=None):
        made.append(UnprivilegedInstallation(system, settings))
        return made[-1]

    yield make
    for instance in made:
        instance.cleanup()


def test_a_web_root_the_service_cannot_read_is_refused_at_start(unprivileged):
    user = unprivileged()
    www = user.service.root / "www"
    user.deny_reading(www)
    result = user.service.run(prefix=user.prefix)
    assert result.returncode == 70
    assert (f"Invalid argument: file-connector.path: {www}/ is not readable: Permission denied"
            in result.stderr)


def test_a_log_directory_the_service_cannot_write_is_refused_at_start(unprivileged):
    user = unprivileged()
    user.deny_writing(user.log)
    result = user.service.run(prefix=user.prefix)
    assert result.returncode == 70
    assert (f"Invalid argument: service.logger-path: {user.log}/ is not writable: Permission "
            f"denied" in result.stderr)


def test_a_file_the_service_cannot_read_is_logged_with_the_reason(unprivileged):
    user = unprivileged()
    secret = user.service.root / "www" / "secret.txt"
    secret.write_text("not for the service\n")
    user.deny_reading(secret)
    service = user.service.start(prefix=user.prefix)
    status, _, body = get(service.port, "/secret.txt")
    # As for every file that cannot be sent, the front end's index.html.
    assert (status, body) == (200, b"<html><body>front end</body></html>\n")
    assert service.wait_for_log(
        lambda text: text == f"exception : Access to file denied: {secret}")
    assert service.stop() == 0


def listening_addresses(pid, port):
    """The IPv4 addresses the process listens on at port, from the kernel's socket table."""
    found = []
    with open(f"/proc/{pid}/net/tcp") as table:
        for line in table.readlines()[1:]:
            local, state = line.split()[1], line.split()[3]
            address, _, hex_port = local.partition(":")
            if state == "0A" and int(hex_port, 16) == port:
                found.append(".".join(str(int(address[i:i + 2], 16)) for i in (6, 4, 2, 0)))
    return found


@pytest.mark.parametrize("address, bound", [(None, "0.0.0.0"), ("127.0.0.1", "127.0.0.1")])
def test_the_servers_listen_on_the_address_given(system, tmp_path, address, bound):
    second = free_port()
    settings = {"service.config-port": str(second)}
    if address:
        settings["service.server-address"] = address
    service = installation(system, tmp_path, settings).start()
    try:
        for port in (service.port, second):
            assert listening_addresses(service.process.pid, port) == [bound]
    finally:
        assert service.stop() == 0


# A host name the resolver refuses without asking a name server: its first label is longer than
# the 63 bytes DNS allows.
UNRESOLVABLE = "m" * 64 + ".example"


# A DNS seed list is looked up by the driver, which names the SRV record it failed to find.
@pytest.mark.parametrize("url, detail_logger", [
    (UNRESOLVABLE, "PooledClient"), (f"mongodb://{UNRESOLVABLE}:27017/", "PooledClient"),
    (f"mongodb+srv://cluster0.{UNRESOLVABLE}/", "ClientPool"),
])
def test_a_mongodb_host_that_does_not_resolve_is_warned_of_and_no_reply_names_it(
        system, tmp_path, url, detail_logger):
    service = installation(system, tmp_path, {"db.server-url": url}).start()
    try:
        if not url.startswith("mongodb+srv://"):
            warning = f"The MongoDB host '{UNRESOLVABLE}' of db.server-url does not resolve"
            assert service.wait_for_log(lambda text: text.startswith(warning))
        client = Client(service.port, system.tls["ca_cert"])
        login = client.request("POST", "/api/config/session", {
            "data": {"username": STAFF_USER, "password": STAFF_PASSWORD}})
        assert login.status == 200, login  # its audit entry is lost, and logged
        studies = client.request("GET", "/api/config/studies",
                                 token=login.json["success"]["session-id"])
        events = client.request("GET", "/api/patient/scheduled-events",
                                token=f"patient-id={ACTIVE_PATIENT_ID};patient-password="
                                      f"{ACTIVE_PATIENT_PASSWORD};study-id={STUDY_DB};"
                                      f"version-id={'0' * 24}")
        activation = client.request(
            "GET", f"/api/patient/Activate?patient-id={PATIENT_ID}&patient-password="
                   f"{PATIENT_PASSWORD}&study-id={STUDY_DB}&version-id={'0' * 24}")
        for reply in (studies, events, activation):
            assert reply.status == 500, reply
            text = reply.body.decode()
            # The failure's name alone, closed by the route's quote: no driver text follows.
            assert set(re.findall("MongoDB connection failure(.)", text)) in ({"'"}, {'"'}), reply
            assert UNRESOLVABLE not in text and "SRV" not in text, reply
        # The driver's detail is in the log.
        assert [t for t in service.log_texts(detail_logger)
                if t.startswith("MongoDB connection failure: ") and UNRESOLVABLE in t]
    finally:
        assert service.stop() == 0


def assert_warned_at_start(system, tmp_path, settings, warning):
    """A service with the settings starts and logs a line that begins with the warning."""
    service = installation(system, tmp_path, settings).start()
    try:
        assert service.wait_for_log(lambda text: text.startswith(warning))
    finally:
        assert service.stop() == 0


def test_a_capture_server_host_that_does_not_resolve_is_warned_of_at_start(system, tmp_path):
    assert_warned_at_start(system, tmp_path, {"edc-connector.velmoran.server-url": UNRESOLVABLE},
                           f"The capture-server host '{UNRESOLVABLE}' of "
                           "edc-connector.velmoran.server-url does not resolve (")


@pytest.mark.parametrize("standin_args, reported", [
    ((), "a standalone server"),
    (("--replica-set", "rs0"), "a member of the replica set 'rs0'"),
])
def test_a_replica_set_that_no_member_has_is_warned_of_at_start(
        system, tmp_path, standin_args, reported):
    with StandIn("mongo_standin.py", *standin_args) as mongo:
        host = f"127.0.0.1:{mongo.port}"
        assert_warned_at_start(system, tmp_path,
                               {"db.server-url": f"mongodb://{host}/?replicaSet=rs1"},
                               f"The MongoDB host '{host}' of db.server-url is {reported}, not "
                               "of the replica set 'rs1' that its replicaSet asks for: ")


def test_no_request_text_starts_a_log_line_of_its_own(fresh):
    system = fresh
    staff = flows.Staff(system)
    staff.login()
    version_id = staff.import_study()
    widget = staff.item("widget", version_id, "WEIGHT")
    forged = "%0A" + FORGED.replace(" ", "%20")
    # A delete of an id that names nothing: its text goes into the log all the same.
    staff.jsonapi("DELETE", f"{STUDY_DB}/measurement/abc{forged}")
    renamed = staff.jsonapi("PATCH", f"{STUDY_DB}/widget/{widget['_id']}", {
        "type": "widget", "id": str(widget["_id"]),
        "attributes": {"name": "Weight\n" + FORGED, "description": "\r\x1b[2K" + FORGED}})
    assert renamed.status == 200, renamed
    service = system.service
    assert service.wait_for_log(lambda text: "PATCH from" in text)
    assert service.wait_for_log(lambda text: "\\x0A" + FORGED in text)

    assert service.wait_for_log(lambda text: "\\x0D\\x1B[2K" + FORGED in text)
    lines = service.log_lines()
    assert all(LOG_LINE.match(line) for line in lines)
    assert [line for line in lines if line.startswith(FORGED[:20])] == []
