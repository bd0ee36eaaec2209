"""The service is stopped with SIGTERM while patients write values and the study team creates
documents: it exits 0, and every write it answered with success is kept."""

import http.client
import ssl
import threading

import flows
from conftest import ACTIVE_PATIENT_ID, ACTIVE_PATIENT_PASSWORD, STUDY_DB, wait_until

WRITERS = 4          # of each kind
MOST_WRITES = 40     # per writer; the stop comes long before


def writer(write, answered):
    """Writes until the service no longer answers; every reply, also one sent while the service
    stops, is a success."""
    for n in range(MOST_WRITES):
        try:
            reply = write(n)
        except (OSError, http.client.HTTPException, ssl.SSLError):
            break
        answered.append(reply)


def test_sigterm_under_load_exits_0_and_keeps_every_answered_write(fresh):
    system = fresh
    staff = flows.Staff(system)
    version_id = flows.prepare_study(staff)
    token = (f"patient-id={ACTIVE_PATIENT_ID};patient-password={ACTIVE_PATIENT_PASSWORD};"
             f"study-id={STUDY_DB};version-id={version_id}")
    events = {e["name"]: e for e in system.client.request(
        "GET", "/api/patient/scheduled-events", token=token).json}
    widgets = system.client.request(
        "GET", f"/api/patient/scheduled-events/{events['WEEK-1']['id']}/widgets", token=token)
    note = next(w for w in widgets.json if w["name"] == "NOTE")["measurements"][0]["id"]

    def patient_write(k):
        return lambda n: system.client.request("PATCH", f"/api/patient/measurements/{note}",
                                               {"value": f"note {k}.{n}"}, token)

    def staff_write(k):
        return lambda n: system.client.jsonapi("POST", f"{STUDY_DB}/widgets", staff.token, {
            "type": "widget", "attributes": {"name": f"widget {k}.{n}", "type": "FIELD_STRING",
                                             "branch": "0x000001", "sequence": n},
            "relationships": {"version": {"data": {"type": "version", "id": version_id}}}})

    answered = {("patient", k): [] for k in range(WRITERS)}
    answered.update({("staff", k): [] for k in range(WRITERS)})
    threads = [threading.Thread(target=writer, args=(
        patient_write(k) if kind == "patient" else staff_write(k), answered[(kind, k)]))
        for kind, k in answered]
    for thread in threads:
        thread.start()
    assert wait_until(lambda: sum(len(a) for a in answered.values()) >= 4 * WRITERS,
                      timeout=30)
    code = system.service.stop()
    for thread in threads:
        thread.join(timeout=60)
    assert code == 0
    assert [r for replies in answered.values() for r in replies if r.status not in (200, 201)] == []

    written_notes = [r.json["value"] for (kind, _), replies in answered.items()
                     if kind == "patient" for r in replies]
    sent = [fields["value"] for _, _, fields in system.fake.new_values("measurement")]
    assert sorted(v for v in sent if v in written_notes) == sorted(written_notes)
    assert len(set(sent)) == len(sent)
    created = [r.json["data"]["id"] for (kind, _), replies in answered.items()
               if kind == "staff" for r in replies]
    stored = {str(w["_id"]) for w in system.study().widget.find()}
    assert created and set(created) <= stored
    system.start_service()
