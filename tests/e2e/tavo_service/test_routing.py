"""Routing through the running service, and the request line it logs."""

import pytest

from conftest import get, parse_response, raw_request

@pytest.mark.parametrize("target, status, content_type", [
    ("/api/config", 400, "text/json"),
    ("/api/configX", 400, "text/json"),
    ("/api/config/studies/", 401, "application/vnd.api+json"),
    ("/api/config/studies/x", 401, "application/vnd.api+json"),
    ("/api/patient?x=1", 400, "application/json"),
    ("/api/patientX", 400, "application/json"),
    ("/api/patient/EnlistmentInfo", 401, "application/json"),
])
def test_interface_routes_reach_their_handler(running, target, status, content_type):
    answered, headers, _ = get(running.port, target)
    assert (answered, headers["content-type"]) == (status, content_type)


@pytest.mark.parametrize("target", ["/API/patient", "/api/%70atient", "/x/api/version"])
def test_other_spellings_reach_the_file_server(running, target):
    status, _, body = get(running.port, target)
    assert status == 200
    assert body.startswith(b"<html><body>front end")


def test_request_line_has_method_client_and_path_but_no_query(running):
    get(running.port, "/api/patient/validate?patient-password=S3cret&x=1", method="PUT")
    assert running.wait_for_log(lambda text: text.endswith("@ /api/patient/validate"))
    lines = [text for text in running.log_texts("Application") if "/api/patient/validate" in text]
    assert len(lines) == 1
    assert lines[0].startswith("PUT from 127.0.0.1:")
    assert not any("S3cret" in line for line in running.log_lines())


@pytest.mark.parametrize("target, status, body", [
    ("http://elsewhere/api/version", 200, b'"version"'),
    ("HTTPS://elsewhere:81/api/version?x=1", 200, b'"version"'),
    ("http://elsewhere/api/config/studies/x", 401, b""),
    ("http://elsewhere", 200, b"<html><body>front end"),
])
def test_absolute_form_target_is_routed_by_its_path(running, target, status, body):
    answered, _, received = get(running.port, target)
    assert answered == status
    assert body in received


def test_absolute_form_target_is_logged_without_its_authority(running):
    get(running.port, "http://admin:S3cret@127.0.0.1/api/version?x=1")
    assert running.wait_for_log(lambda text: text.endswith("@ /api/version"))
    assert not any("S3cret" in line for line in running.log_lines())


def test_control_characters_in_the_request_line_are_refused_and_never_logged(running):
    status, _, _ = parse_response(raw_request(
        running.port, b"GET /forged\x01\x1b[31m HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"))
    assert status == 400
    assert running.wait_for_log(
        lambda text: text.endswith(": Control character in the request head"))
    assert not any("forged" in line or "\x1b" in line or "\x01" in line
                   for line in running.log_lines())
