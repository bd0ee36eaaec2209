"""No credential leaks: after the study team's and a patient's work at log level 8 (trace),
and a few refused requests that carry credentials, none of the marker passwords is in the log,
on the service's standard output or error, in any audit record or stored document, or in any
reply but those whose format carries a patient's password."""

import pytest

import flows
from conftest import (ACTIVE_PATIENT_ID, ACTIVE_PATIENT_PASSWORD, MARKERS, PATIENT_PASSWORD,
                      STAFF_PASSWORD, STAFF_USER, module_system)

# The replies that carry the patient's password by their format: the token and the password.
CARRYING = ("/api/patient/Activate", "/api/patient/ActiveVersion",
            "/api/patient/ChangePassword", "/api/patient/ResetPassword")


@pytest.fixture(scope="module")
def system(tmp_path_factory):
    yield from module_system(tmp_path_factory, level=8)


def refused_requests_with_credentials(system):
    client = system.client
    wrong = client.request("POST", "/api/config/session", {
        "data": {"username": STAFF_USER, "password": STAFF_PASSWORD + "-wrong"}})
    assert wrong.status == 500, wrong
    malformed = client.request("GET", "/api/patient/Validate",
                               token=f"patient-id={ACTIVE_PATIENT_ID};patient-password="
                                     f"{ACTIVE_PATIENT_PASSWORD};study-id")
    assert malformed.status == 401, malformed
    escaped = client.request("GET", f"/api/patient/Activate?patient-id=x%zz"
                                    f"&patient-password={PATIENT_PASSWORD}")
    assert escaped.status == 400, escaped
    unusable = client.request("PATCH", "/api/patient/ChangePassword",
                              {"new-password": f"{STAFF_PASSWORD};x"},
                              token=f"patient-id={ACTIVE_PATIENT_ID};patient-password="
                                    f"{ACTIVE_PATIENT_PASSWORD};study-id=S;version-id=V")
    assert unusable.status == 400, unusable


def stored_texts(system):
    """Every document of every database, as text."""
    texts = []
    for name in system.db.list_database_names():
        database = system.db[name]
        for collection in database.list_collection_names():
            texts += [str(document) for document in database[collection].find()]
    return texts


def test_no_credential_is_logged_audited_stored_or_echoed(system):
    flows.staff_flow(system)
    leaked_while_stored = [t for t in stored_texts(system) for m in MARKERS if m in t]
    system.fake.reset(system.fixture)
    flows.patient_flow(system)
    refused_requests_with_credentials(system)
    assert system.service.wait_for_log(lambda text: "PATCH from" in text)

    assert leaked_while_stored == []
    assert [t for t in stored_texts(system) for m in MARKERS if m in t] == []
    service = system.service
    outputs = {"trace.log": "\n".join(service.log_lines()),
               "stdout": (service.root / "stdout.txt").read_text(errors="replace"),
               "stderr": service.stderr_text()}
    assert len(service.log_lines()) > 500  # trace level writes the exchanges in detail
    assert {name: [m for m in MARKERS if m in text] for name, text in outputs.items()} == {
        name: [] for name in outputs}
    echoed = [reply for reply in system.client.replies
              if any(m.encode() in reply.body for m in MARKERS)
              and not (reply.status == 200 and reply.path.split("?")[0] in CARRYING)]
    assert echoed == []


def test_credentials_staff_give_a_document_reach_no_log_line_and_no_audit_entry(system):
    system.clean()
    staff = flows.Staff(system)
    version_id = flows.prepare_study(staff)
    secrets = ["Api-key-6d0b2e", "Pin-4a1c77", "Otp-93e5d0"]
    created = staff.jsonapi("POST", f"{flows.STUDY_DB}/widgets", {
        "type": "widget", "attributes": {"name": "KEYED", "apiKey": secrets[0],
                                         "app-information": {"pin": secrets[1]}},
        "relationships": {"versions": {"data": {"type": "version", "id": version_id}}}})
    assert created.status == 201, created
    widget_id = created.json["data"]["id"]
    changed = staff.jsonapi("PATCH", f"{flows.STUDY_DB}/widget/{widget_id}", {
        "type": "widget", "id": widget_id, "attributes": {"otp": secrets[2], "name": "KEYS"}})
    assert changed.status == 200, changed
    # The log is written in order: once this refusal's line is in, those before it are too.
    missing = staff.jsonapi("GET", f"{flows.STUDY_DB}/widget/{widget_id}/_none")
    assert missing.status == 404, missing
    assert system.service.wait_for_log(lambda text: "Relation not found in db" in text)

    entries = [e["description"] for e in system.study()["audit-log"].find()]
    assert "UPDATE: attribute 'widget.name', old value: 'KEYED', new value: 'KEYS'." in entries
    texts = {"log": "\n".join(system.service.log_lines()), "entries": "\n".join(entries),
             "audit": "\n".join(str(record) for record in system.audit())}
    assert {name: [s for s in secrets if s in text] for name, text in texts.items()} == {
        name: [] for name in texts}
