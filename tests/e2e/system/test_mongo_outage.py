"""The MongoDB server goes away during a run and comes back on its data: requests answer 500
with a clear message while it is away, the service recovers by itself, and every write that
was answered with success is in MongoDB afterwards."""

from collections import Counter

import flows
from conftest import STUDY_DB, wait_until


def create_widget(staff, version_id, name):
    return staff.jsonapi("POST", f"{STUDY_DB}/widgets", {
        "type": "widget", "attributes": {"name": name, "type": "FIELD_STRING",
                                         "branch": "0x000001", "sequence": 1},
        "relationships": {"version": {"data": {"type": "version", "id": version_id}}}})


def test_requests_fail_clearly_while_mongodb_is_away_and_nothing_answered_is_lost(fresh):
    system = fresh
    staff = flows.Staff(system)
    patient = flows.Patient(system)
    version_id = flows.prepare_study(staff)
    patient.activate(version_id)
    created = {}
    for n in range(5):
        reply = create_widget(staff, version_id, f"before-{n}")
        assert reply.status == 201, reply
        created[reply.json["data"]["id"]] = f"before-{n}"

    system.mongo.stop()
    away = [create_widget(staff, version_id, "while-away"),
            staff.config("GET", "studies"),
            patient.call("GET", "scheduled-events")]
    for reply in away:
        assert reply.status == 500, reply
        assert "MongoDB connection failure" in reply.body.decode(), reply

    system.mongo.start()

    def recovered():
        reply = create_widget(staff, version_id, "after-0")
        if reply.status == 201:
            created[reply.json["data"]["id"]] = "after-0"
        return reply.status == 201
    assert wait_until(recovered, timeout=20, interval=0.2)
    for n in range(1, 5):
        reply = create_widget(staff, version_id, f"after-{n}")
        assert reply.status == 201, reply
        created[reply.json["data"]["id"]] = f"after-{n}"
    assert patient.call("GET", "scheduled-events").status == 200

    stored = {str(w["_id"]): w["name"] for w in system.study().widget.find()}
    assert {i: stored.get(i) for i in created} == created
    assert "while-away" not in stored.values()
    # Every request answered with success has its audit record.
    records = Counter((r["who"], r["what"]) for r in system.audit())
    answered = Counter(a for a in staff.audited if a[1].startswith("SUCCES"))
    assert answered - records == Counter()
