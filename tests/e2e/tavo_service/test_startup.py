"""Start-up, configuration failures, logging, and the stop on a termination signal."""

import os
import signal
import socket
import subprocess

import pytest

from conftest import LOG_LINE, SOURCE_DIR, free_port, get, port_is_open, wait_until

BANNER = ["---", "tavo_service [2.0.7]", "---"]


@pytest.mark.parametrize("key", ["file-connector.path", "notifier.sms.sms-from",
                                 "edc-connector.velmoran.server-url"])
def test_missing_required_key_stops_the_start_before_logging(service, key):
    installation = service(remove=[key])
    result = installation.run()
    assert result.returncode == 70
    assert f"Not found: {key}" in result.stderr
    assert not installation.log_directory.exists()


# POCO's logging keys, set up to write every level into the service's own log file; all but the
# MongoDB driver's lines, which a running service writes whenever its pool's monitoring looks for
# the server (a "--help" opens no pool).
POCO_LOGGING = {
    "logging.channels.file.class": "FileChannel",
    "logging.channels.file.path": "{log}",
    "logging.loggers.root.channel": "file",
    "logging.loggers.root.level": "trace",
    "logging.loggers.pool.name": "ClientPool",
    "logging.loggers.pool.level": "none",
}


@pytest.mark.parametrize("poco_logging", [False, True])
def test_help_prints_usage_and_writes_nothing_into_the_running_service_s_log(service, tmp_path,
                                                                            poco_logging):
    root = tmp_path / "install"
    settings = ({key: value.format(log=root / "log" / "trace.log")
                 for key, value in POCO_LOGGING.items()} if poco_logging else {})
    installation = service(settings, root=root).start()
    log = root / "log" / "trace.log"
    # The warning about the plain capture-server scheme is the start's last line.
    assert wait_until(lambda: log.exists() and b"in the clear" in log.read_bytes())
    before = log.read_bytes()
    result = installation.run("--help")
    assert result.returncode == 0
    assert "usage: tavo_service OPTIONS" in result.stdout
    assert "-h, --help" in result.stdout
    assert "display help information on command line arguments" in result.stdout
    assert "tavo_service.properties" in result.stdout
    assert "-" not in [line.strip() for line in result.stdout.splitlines()]
    assert result.stderr == ""
    assert log.read_bytes() == before
    assert [path.name for path in log.parent.iterdir()] == ["trace.log"]
    assert installation.stop() == 0


def test_help_opens_no_port_and_no_log(service):
    installation = service()
    assert installation.run("--help").returncode == 0
    assert not port_is_open(installation.port)
    # The log directory is still made, as a start would make it.
    assert list(installation.log_directory.iterdir()) == []


def test_help_still_needs_every_required_key(service):
    result = service(remove=["notifier.sms.smtp-port"]).run("-h")
    assert result.returncode == 70
    assert "Not found: notifier.sms.smtp-port" in result.stderr


def test_windows_service_options_are_not_offered(service):
    result = service().run("--registerService")
    assert result.returncode == 70
    assert "Unknown option specified: registerService" in result.stderr


@pytest.mark.parametrize("key, value", [
    ("service.max-queued", "0"),
    ("service.max-threads", "0"),
    ("service.server-port", "70000"),
    ("service.server-port", "0"),
    ("service.config-port", "-1"),
    ("service.config-port", "65536"),
    ("service.logger-level", "0"),
    ("service.logger-level", "9"),
    ("config-connector.json-indent", "17"),
    ("db.server-port", "65536"),
    ("edc-connector.velmoran.server-port", "70000"),
])
def test_limits_out_of_range_stop_the_start_naming_the_key(service, key, value):
    result = service({key: value}).run()
    assert result.returncode == 70
    assert f"Invalid argument: {key}" in result.stderr


@pytest.mark.parametrize("key, value", [("service.use-ssl", "maybe"),
                                        ("service.server-port", "x")])
def test_values_that_are_no_boolean_or_integer_stop_the_start(service, key, value):
    result = service({key: value}).run()
    assert result.returncode == 70
    assert f"Syntax error: {key}: " in result.stderr
    assert value in result.stderr


@pytest.mark.parametrize("scheme, warned", [("http", True), ("HTTP", True), ("https", False)])
def test_plain_capture_server_scheme_is_warned_about(service, scheme, warned):
    installation = service({"edc-connector.velmoran.server-scheme": scheme}).start()
    assert installation.stop() == 0
    warnings = [text for text in installation.log_texts("VelmoranConnector")
                if "in the clear" in text]
    assert len(warnings) == (1 if warned else 0)
    if warned:
        # After the banner, so that the log of each start begins with it.
        texts = installation.log_texts()
        assert texts[:3] == BANNER
        assert texts[3] == warnings[0]


def test_unread_keys_and_a_short_token_key_are_warned_about_after_the_banner(service):
    installation = service({"service.server-prot": "9000", "notifier.sms.smpt-pas": "secret-1",
                            "config-connector.token-key": "k" * 31,
                            "logging.loggers.root.level": "information",
                            "openSSL.client.verificationMode": "strict",
                            "edc-connector.velmoran.server-scheme": "https"}).start()
    assert installation.stop() == 0
    texts = installation.log_texts()
    assert texts[:3] == BANNER
    assert texts[3:6] == [
        "configuration key 'notifier.sms.smpt-pas' is unknown: no part of the service reads it",
        "configuration key 'service.server-prot' is unknown: no part of the service reads it",
        "config-connector.token-key has 31 bytes: a key of at least 32 random bytes keeps "
        "session tokens unforgeable",
    ]
    assert all(source == "Application" for source in [
        line[20:68].strip() for line in installation.log_lines()[3:6]])
    assert "secret-1" not in (installation.log_directory / "trace.log").read_text()


def test_unknown_capture_server_scheme_stops_the_start(service):
    result = service({"edc-connector.velmoran.server-scheme": "ftp"}).run()
    assert result.returncode == 70
    assert "ftp" in result.stderr


@pytest.mark.parametrize("terminal", [True, False])
def test_log_lines_follow_the_pattern_and_a_terminal_gets_a_copy(service, terminal):
    installation = service().start(terminal=terminal)
    get(installation.port, "/api/version")
    assert installation.wait_for_log(lambda text: text.startswith("GET from 127.0.0.1:"))
    lines = installation.log_lines()
    assert lines and all(LOG_LINE.match(line) for line in lines)
    # The root logger has an empty name; the banner is its first three lines.
    root_lines = [line for line in lines if line[20:71] == " " * 48 + " : "]
    assert [line[71:] for line in root_lines[:3]] == BANNER
    assert installation.stop() == 0
    console = installation.stderr_text().splitlines()
    if terminal:
        assert [line[71:] for line in console if line[20:71] == " " * 48 + " : "][:3] == BANNER
        assert any(line[71:].startswith("GET from 127.0.0.1:") for line in console)
    else:
        # Standard error that is no terminal (a file, the journal) gets no copy.
        assert console == []


def test_level_three_keeps_errors_and_drops_information(service):
    installation = service({"service.logger-level": "3"}).start()
    # The request line is information; an unmapped extension is an error of the MIME map.
    status, _, _ = get(installation.port, "/x.ico")
    assert status == 200
    assert installation.wait_for_log(lambda text: text == "Failed to map 'ico' to mimetype")
    assert installation.log_texts("Application") == []
    assert installation.log_texts("") == []


def test_daemon_writes_no_console_copy(service, tmp_path):
    installation = service()
    pidfile = tmp_path / "service.pid"
    result = installation.run("--daemon", f"--pidfile={pidfile}")
    assert result.returncode == 0
    try:
        assert wait_until(lambda: port_is_open(installation.port))
        assert result.stderr == ""
        # Log lines reach the file a few milliseconds after they are logged.
        assert wait_until(lambda: len(installation.log_texts("")) >= 3)
        assert installation.log_texts("")[:3] == BANNER
    finally:
        pid = int(pidfile.read_text())
        os.kill(pid, signal.SIGTERM)
        assert wait_until(lambda: not pidfile.exists())


def test_relative_web_root_is_below_the_executable_not_the_working_directory(service, tmp_path):
    root = tmp_path / "install"
    installation = service({"file-connector.path": "../www/"}, root=root).start()
    status, _, body = get(installation.port, "/app.js")
    assert (status, body) == (200, (root / "www" / "app.js").read_bytes())


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGQUIT])
def test_termination_signal_stops_both_servers_and_exits_zero(service, sig):
    second = free_port()
    installation = service({"service.config-port": str(second)}).start()
    assert port_is_open(second)
    assert installation.stop(sig) == 0
    assert not port_is_open(installation.port)
    assert not port_is_open(second)


def test_port_held_by_another_socket_stops_the_start(service):
    installation = service()
    with socket.socket() as holder:
        holder.bind(("0.0.0.0", installation.port))
        holder.listen()
        result = installation.run()
    assert result.returncode == 70
    assert "Address already in use" in result.stderr
    # The process ends only once the failure's line is in the log.
    assert any("Address already in use" in text for text in installation.log_texts("Application"))


def test_second_instance_on_the_same_port_fails(service, tmp_path):
    first = service(root=tmp_path / "first").start()
    second = service({"service.server-port": str(first.port)}, root=tmp_path / "second")
    result = second.run()
    assert result.returncode == 70
    assert "Address already in use" in result.stderr
    assert port_is_open(first.port)


def test_second_port_equal_to_main_port_means_none(service):
    installation = service({"service.config-port": "{port}"}).start()
    # Were it kept, the file server would refuse requests on the main port.
    status, _, _ = get(installation.port, "/app.js")
    assert status == 200


def test_missing_configuration_file_says_what_was_looked_for(service):
    installation = service()
    (installation.bin / "tavo_service.properties").unlink()
    result = installation.run()
    assert result.returncode == 70
    assert (f"no tavo_service.properties, .ini, .json or .xml beside "
            f"{installation.executable} or in its parents") in result.stderr
    assert not installation.log_directory.exists()


def test_help_works_without_configuration_under_any_name(service):
    installation = service()
    configuration = installation.bin / "tavo_service.properties"
    text = configuration.read_text()
    configuration.unlink()
    # The configuration file is named after the link that started the service.
    renamed = installation.bin / "x"
    renamed.symlink_to(installation.executable.resolve())
    result = subprocess.run([str(renamed), "--help"], capture_output=True, text=True,
                            timeout=30)
    assert result.returncode == 0
    assert "usage: x OPTIONS" in result.stdout
    assert "x.properties" in result.stdout
    assert not installation.log_directory.exists()
    # With one it is checked (the key removed below is required).
    (installation.bin / "x.properties").write_text(
        "".join(line for line in text.splitlines(keepends=True)
                if not line.startswith("notifier.sms.smtp-port")))
    missing = subprocess.run([str(renamed), "--help"], capture_output=True, text=True,
                             timeout=30)
    assert missing.returncode == 70
    assert "Not found: notifier.sms.smtp-port" in missing.stderr


@pytest.mark.parametrize("web_root, problem", [
    ("./", "holds the configuration file"),
    ("../", "holds the configuration file"),
    ("..", "holds the configuration file"),
    ("../missing/", "does not exist"),
    ("../www/index.html", "is not a directory"),
])
def test_web_root_that_would_serve_the_configuration_or_nothing_stops_the_start(
        service, web_root, problem):
    installation = service({"file-connector.path": web_root})
    result = installation.run()
    assert result.returncode == 70
    assert "Invalid argument: file-connector.path: " in result.stderr
    assert problem in result.stderr
    assert not port_is_open(installation.port)


def test_daemon_reports_a_start_failure_before_it_detaches(service):
    result = service(remove=["notifier.sms.sms-from"]).run("--daemon")
    assert result.returncode == 70
    assert "Not found: notifier.sms.sms-from" in result.stderr


def test_a_second_daemon_fails_before_it_detaches_and_leaves_the_pid_file_alone(service):
    installation = service()
    # A relative pid file is the one in the directory the command was started in.
    pidfile = installation.root / "service.pid"
    assert installation.run("--daemon", "--pidfile=service.pid").returncode == 0
    pid = int(pidfile.read_text())
    try:
        assert wait_until(lambda: port_is_open(installation.port))
        os.kill(pid, 0)  # the detached process's id, not that of the command that ended
        assert not os.path.exists("/service.pid")
        second = installation.run("--daemon", "--pidfile=service.pid")
        assert second.returncode == 70
        assert "Address already in use" in second.stderr
        assert pidfile.read_text() == f"{pid}\n"
        os.kill(pid, 0)
    finally:
        os.kill(pid, signal.SIGTERM)
    assert wait_until(lambda: not pidfile.exists())


def test_a_pid_file_is_written_once_the_ports_are_bound(service, tmp_path):
    first = service(root=tmp_path / "first").start()
    pidfile = tmp_path / "service.pid"
    pidfile.write_text("4242\n")
    second = service({"service.server-port": str(first.port)}, root=tmp_path / "second")
    result = second.run(f"--pidfile={pidfile}")
    assert result.returncode == 70
    assert pidfile.read_text() == "4242\n"
    pidfile.unlink()
    running = service(root=tmp_path / "third").start(f"--pidfile={pidfile}")
    assert wait_until(lambda: pidfile.exists() and pidfile.read_text() == f"{running.process.pid}\n")
    assert running.stop() == 0
    assert not pidfile.exists()


def readme_logging_example():
    """The "logging.*" example of the README, as key/value pairs."""
    with open(os.path.join(SOURCE_DIR, "README.md")) as readme:
        lines = [line.strip() for line in readme if line.startswith("    logging.")]
    return dict(line.split(" = ", 1) for line in lines)


def test_logging_keys_of_the_readme_bound_the_archives(service, tmp_path):
    keys = readme_logging_example()
    assert keys["logging.channels.file.purgeCount"] == "14"
    # The same set-up, rotated by size so that the test sees archives come and go.
    root = tmp_path / "install"
    keys["logging.channels.file.path"] = str(root / "log" / "trace.log")
    keys["logging.channels.file.rotation"] = "2 K"
    keys["logging.channels.file.purgeCount"] = "2"
    installation = service(keys, root=root).start()
    for _ in range(60):
        get(installation.port, "/api/version")
    assert installation.wait_for_log(lambda text: text.startswith("GET from 127.0.0.1:"))
    archives = list(installation.log_directory.glob("trace.log.*"))
    assert 1 <= len(archives) <= 2
    assert all(LOG_LINE.match(line) for line in installation.log_lines())
    assert installation.stop() == 0
    # The console copy is kept.
    assert "GET from 127.0.0.1:" in installation.stderr_text()


def test_poco_s_log_file_can_be_named_below_the_executable(service, tmp_path):
    root = tmp_path / "install"
    # Doubled braces: the installation fills in "{port}" in every value.
    keys = {key: value.format(log="${{application.dir}}../poco/trace.log")
            for key, value in POCO_LOGGING.items()}
    installation = service(keys, root=root).start()
    log = root / "poco" / "trace.log"
    assert wait_until(lambda: log.exists() and b"tavo_service [" in log.read_bytes())
    assert installation.stop() == 0


def test_a_byte_order_mark_is_dropped_with_a_warning(service):
    installation = service()
    configuration = installation.bin / "tavo_service.properties"
    port_line = f"service.server-port = {installation.port}\n"
    rest = configuration.read_text().replace(port_line, "")
    # The port is the first key: read with the mark, the service would listen on 8080.
    configuration.write_bytes(b"\xef\xbb\xbf" + (port_line + rest).encode())
    installation.start()
    warning = f"{configuration} begins with a UTF-8 byte-order mark; it is read without it"
    assert installation.wait_for_log(lambda text: text == warning)
    assert installation.stop() == 0
    assert installation.stderr_text().splitlines() == [warning]


def test_a_killed_service_leaves_nothing_in_shared_memory(service):
    # Else a later process with the same id writes a warning of libmongoc's to standard error.
    installation = service().start()
    pid = installation.process.pid
    installation.stop(signal.SIGKILL)
    assert not os.path.exists(f"/dev/shm/mongoc-{pid}")
