"""The capture server answers late (past the service's time-out) or drops connections: reads
are sent again as the transport allows, no write is applied twice, and the replies are clear
errors."""

import time

import pytest

import flows
from conftest import (ACTIVE_PATIENT_ID, ACTIVE_PATIENT_PASSWORD, STUDY_DB, base64_text,
                      module_system)

TIMEOUT = 2      # the service's wait for the capture server, seconds
# A late reply comes after it. Over TLS a read that waited the time-out in vain waits once more
# (POCO's TLS socket polls again when OpenSSL wants to read), so late is past twice the wait.
LATE = 2 * TIMEOUT + 1


@pytest.fixture(scope="module")
def system(tmp_path_factory):
    yield from module_system(tmp_path_factory, {"edc-connector.velmoran.timeout": str(TIMEOUT)})


@pytest.fixture(scope="module")
def study(system):
    """The imported demo study with its events enabled; (staff, the patient's token)."""
    staff = flows.Staff(system)
    version_id = flows.prepare_study(staff)
    token = (f"patient-id={ACTIVE_PATIENT_ID};patient-password={ACTIVE_PATIENT_PASSWORD};"
             f"study-id={STUDY_DB};version-id={version_id}")
    return staff, token


def patient_call(system, token, method, route, body=None):
    return system.client.request(method, "/api/patient/" + route, body, token)


def ids_of(system, token):
    """The composite ids of the second demo patient's events, widgets' measurements and
    templates."""
    events = {e["name"]: e for e in patient_call(system, token, "GET", "scheduled-events").json}
    week = patient_call(system, token, "GET", f"scheduled-events/{events['WEEK-1']['id']}/widgets")
    prep = patient_call(system, token, "GET",
                        f"scheduled-events/{events['WEEK-1-PREP']['id']}/widgets")
    measurements = {w["name"]: w["measurements"][0]["id"] for w in week.json + prep.json}
    templates = patient_call(system, token, "GET", "unscheduled-event-templates").json
    return {"note": measurements["NOTE"], "photo": measurements["CUFF-PHOTO"],
            "template": templates[0]["template-id"]}


READS = [
    # (name, capture-server request, fault, route)
    ("dropped once", "validate-pid", {"close": True}, "Validate"),
    ("late once", "validate-pid", {"delay": LATE}, "Validate"),
    ("dropped once in a list", "timepoint", {"close": True}, "scheduled-events"),
]


@pytest.mark.parametrize("name, request_name, fault, route", READS, ids=[r[0] for r in READS])
def test_a_read_that_fails_once_is_sent_again(system, study, name, request_name, fault, route):
    _, token = study
    system.fake.reset(system.fixture)
    system.fake.faults(dict(fault, match={"script": "tavo", "name": request_name}))
    reply = patient_call(system, token, "GET", route)
    assert reply.status == 200, reply
    assert len(system.fake.requests("tavo", request_name)) == 2


def test_a_read_that_fails_every_attempt_ends_with_a_clear_error(system, study):
    _, token = study
    system.fake.reset(system.fixture)
    system.fake.faults({"match": {"script": "tavo", "name": "validate-pid"}, "close": True,
                        "times": 4})
    reply = patient_call(system, token, "GET", "Validate")
    assert reply.status == 500, reply
    assert reply.json == [{"message": "velmoran communication error", "status": "500"}]
    assert len(system.fake.requests("tavo", "validate-pid")) == 4


def test_an_import_whose_chain_loses_a_reply_is_complete(system, study):
    staff, _ = study
    system.fake.reset(system.fixture)
    staff.login()
    system.fake.faults({"match": {"script": "dtp", "name": "scheduled-timepoint"},
                        "delay": LATE})
    reply = staff.config("POST", "studies", {"data": {"study-id": flows.PROTOCOL,
                                                      "study-name": "late"}})
    assert reply.status == 200, reply
    late = reply.json["success"]["version-id"]
    stored = staff.system.study()
    first = stored.version.find_one({"name": "v1"})
    for collection in ("scheduled-event", "measurement", "widget"):
        assert len(flows.version_items(stored, collection, late)) == len(
            flows.version_items(stored, collection, str(first["_id"])))


WRITES = [
    # (name, capture-server request, fault, what the patient app sends)
    ("value, connection dropped", "measurement", {"close": True},
     lambda ids: ("PATCH", f"measurements/{ids['note']}", {"value": "dropped"})),
    ("value, late reply", "measurement", {"delay": LATE},
     lambda ids: ("PATCH", f"measurements/{ids['note']}", {"value": "late"})),
    ("attachment, connection dropped", "attachment", {"close": True},
     lambda ids: ("PATCH", f"measurements/{ids['photo']}",
                  {"value": base64_text(flows.PNG), "mime-type": "image/png"})),
    ("new event, late reply", "event", {"delay": LATE},
     lambda ids: ("POST", f"unscheduled-events?template-id={flows.quoted(ids['template'])}",
                  None)),
]


@pytest.mark.parametrize("name, request_name, fault, sent", WRITES, ids=[w[0] for w in WRITES])
def test_a_write_whose_reply_is_lost_is_not_sent_again(system, study, name, request_name, fault,
                                                      sent):
    _, token = study
    system.fake.reset(system.fixture)
    method, route, body = sent(ids_of(system, token))
    system.fake.faults(dict(fault, match={"script": "tavo", "name": request_name,
                                          "mode": "c" if request_name == "event" else "u"}))
    started = time.monotonic()
    reply = patient_call(system, token, method, route, body)
    assert reply.status == 500, reply
    assert len(reply.json) == 1 and reply.json[0]["status"] == "error"
    assert reply.json[0]["message"] == "velmoran communication error", reply
    if "delay" in fault:
        assert time.monotonic() - started >= TIMEOUT
    # Sent once: the fake applied it once.
    mode = "c" if request_name == "event" else "u"
    assert len(system.fake.requests("tavo", request_name, mode)) == 1
    patient = system.fake.patient(ACTIVE_PATIENT_ID)
    if request_name == "event":
        assert len(patient["events"]) == 1
    if request_name == "attachment":
        assert len(patient["attachments"]) == 1
