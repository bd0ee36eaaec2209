"""The capture-server fake's patient script checks the patient on every request, answers only
the fields asked for, keeps each patient to their own records and applies updates and uploads
to its state."""

import base64
import http.client
import json
import urllib.parse

import pytest

from test_velmoran_fake import FIXTURE, HEAD, client, fake, failure_of, records  # noqa: F401

TAVO = "/scripts/tavo.velmoran/webui/tavo.p"
PATIENT = [("pid", "DEMO-1-0002"), ("pwd", "demo-0002")]


def post(client, name, mode="", body="", extra=(), patient=PATIENT):
    query = [("name", name)] + ([("mode", mode)] if mode else []) + list(patient) + list(extra)
    return client.post(query, HEAD + body + "</xmlreq>", path=TAVO)


@pytest.mark.parametrize("patient", [
    [("pid", "DEMO-1-0002"), ("pwd", "wrong")],
    [("pid", "DEMO-1-0002")],
    [("pid", "DEMO-1-0001"), ("pwd", "")],  # not activated yet
    [("pid", "nobody"), ("pwd", "demo-0002")],
])
def test_a_wrong_patient_or_password_is_refused(client, patient):
    status, text = post(client, "validate-pid", patient=patient)
    assert failure_of(text) == ("FAILURE", "error", "PWD")


def test_the_first_password_is_set_without_pwd_once(client):
    first = [("pid", "DEMO-1-0001")]
    _, text = post(client, "changepassword", extra=[("new-password", "new")], patient=first)
    assert "password changed" in text
    _, text = post(client, "changepassword", extra=[("new-password", "other")], patient=first)
    assert failure_of(text) == ("FAILURE", "error", "PWD")
    _, text = post(client, "validate-pid", patient=first + [("pwd", "new")])
    assert "SUCCESS" in text


def test_replies_hold_the_fields_asked_for_in_that_order(client):
    _, text = post(client, "validate-pid", body="<fields>subject-nr,protocol-id,nothing</fields>")
    assert records(text) == [("enl.demo1.0002", [("subject-nr", "0002"), ("protocol-id", "DEMO-1")])]


@pytest.mark.parametrize("name, mode, body, extra, refusal", [
    ("measurement", "r", "<fields>value</fields>", [], "PARENT"),
    ("measurement", "r", "<fields>value</fields>", [("id", "m.0001.1")], "RECORD"),
    ("measurement", "r", "<parent id='tp.0001.1' type='atp'/>", [], "RECORD"),
    ("timepoint", "r", "<parent id='DEMO-1-0001' type='enl'/>", [], "PARENT"),
    ("subject", "r", "<fields>email</fields>", [], "PARENT"),
    ("measurement", "u",
     "<record name='measurement' id='m.0001.1' status='new'><field name='value' >1</field>"
     "</record><record name='measurement' id='m.0001.1' status='old'><field name='value' >?"
     "</field></record>", [("id", "m.0002.1")], "RECORD"),
    ("event", "c", "<record name='event' status='new'><field name='activ-name' >OTHER</field>"
                   "</record>", [], "EVENT"),
])
def test_reads_and_writes_outside_the_patients_records_are_refused(client, name, mode, body,
                                                                   extra, refusal):
    _, text = post(client, name, mode, body, extra)
    assert failure_of(text) == ("FAILURE", "error", refusal)


def update(record_id, new, old):
    return (f"<fields>value</fields><record name='measurement' id='{record_id}' status='new'>"
            f"<field name='value' >{new}</field></record><record name='measurement' "
            f"id='{record_id}' status='old'><field name='value' >{old}</field></record>")


def test_updates_apply_the_new_record_and_may_check_the_old_one(client):
    _, text = post(client, "measurement", "u", update("m.0002.1", "130", "999"), [("id", "m.0002.1")])
    assert records(text) == [("m.0002.1", [("value", "130")])]
    with open(FIXTURE) as stream:
        fixture = json.load(stream)
    fixture["patients"][1]["check-old"] = True
    client.control("POST", "reset", fixture)
    _, text = post(client, "measurement", "u", update("m.0002.1", "130", "999"), [("id", "m.0002.1")])
    assert failure_of(text) == ("FAILURE", "error", "OLD")
    _, text = post(client, "measurement", "u", update("m.0002.1", "130", "128"), [("id", "m.0002.1")])
    assert records(text) == [("m.0002.1", [("value", "130")])]


def test_a_created_event_is_a_timepoint_with_its_measurements(client):
    _, text = post(client, "event", "c", "<record name='event' status='new'>"
                                         "<field name='activ-name' >HEADACHE</field></record>")
    assert '<recordset name="Event"><record name="event" id="evt.DEMO-1-0002.1">' in text
    _, text = post(client, "measurement", "r",
                   "<fields>value,data-type</fields><filter op='EQ' field='name'>ONSET</filter>"
                   "<parent id='evt.DEMO-1-0002.1' type='atp'/>")
    assert records(text) == [("evt.DEMO-1-0002.1.2", [("value", "?"), ("data-type", "date-time")])]


def test_an_attachment_is_kept_with_its_bytes(client, fake):
    body = (b'--B\r\nContent-Disposition: form-data; name="filename"; filename="data.png"\r\n'
            b"Content-Type: image/png\r\n\r\n\x89PNG\x00\xff\r\n--B--\r\n")
    query = urllib.parse.urlencode([("name", "attachment"), ("mode", "u")] + PATIENT
                                   + [("id", "m.0002.9")])
    connection = http.client.HTTPConnection("127.0.0.1", fake.port, timeout=10)
    connection.request("POST", f"{TAVO}?{query}", body=body,
                       headers={"Content-Type": 'multipart/form-data; boundary="B"'})
    assert "SUCCESS" in connection.getresponse().read().decode()
    connection.close()
    patient = client.control("POST", "patients")[1]
    assert patient["attachments"] == [{
        "measurement": "m.0002.9", "name": "filename", "file-name": "data.png",
        "media-type": "image/png", "bytes": base64.b64encode(b"\x89PNG\x00\xff").decode()}]
