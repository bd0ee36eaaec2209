"""Fifty patients at work at the same time on the imported study (a few hundred requests):
no error reply beyond the writes the capture-server fake was told to refuse, no crash, and
every accepted value at the fake exactly once."""

import threading
import urllib.parse

import pytest

import flows
from conftest import demo_fixture, many_patients, module_system

PATIENTS = 50
REFUSED_WRITES = 5


@pytest.fixture(scope="module")
def system(tmp_path_factory):
    # Every patient gets a connection at once: the workers serve 16, the rest wait in the queue.
    yield from module_system(tmp_path_factory, {"service.max-queued": "64"},
                             fixture=many_patients(demo_fixture(), PATIENTS))


def patient_work(system, version_id, n, start, results):
    """What one patient's app does, on one kept-alive connection: check the login, list the
    events, read one event's widgets, write two texts and read them back."""
    client = system.client
    token = f"patient-id=P-{n:03d};patient-password=pw-{n};study-id={flows.STUDY_DB};" \
            f"version-id={version_id}"
    replies = []
    connection = client.connect()

    def call(method, route, body=None):
        reply = client.request(method, "/api/patient/" + route, body, token,
                               connection=connection)
        replies.append(reply)
        return reply

    start.wait()
    try:
        call("GET", "Validate")
        events = call("GET", "scheduled-events").json
        week = next(e for e in events if e["name"] == "WEEK-1")
        widgets = {w["name"]: w for w in call("GET", f"scheduled-events/{week['id']}/widgets").json}
        written = {}
        for name in ("NOTE", "DIARY"):
            measurement = widgets[name]["measurements"][0]["id"]
            value = f"{name.lower()} of patient {n}"
            if call("PATCH", f"measurements/{measurement}", {"value": value}).status == 200:
                written[measurement] = value
        ids = ",".join(written)
        if ids:
            read = call("GET", "measurements?ids=" + urllib.parse.quote(ids, safe=","))
            assert {m["id"]: m["value"] for m in read.json} == written
        results[n] = (replies, written)
    except Exception as error:  # noqa: BLE001 -- reported by the test below
        results[n] = (replies, error)
    finally:
        connection.close()


def test_fifty_patients_at_once(system):
    staff = flows.Staff(system)
    version_id = flows.prepare_study(staff)
    system.fake.faults({"match": {"script": "tavo", "name": "measurement", "mode": "u"},
                        "message": {"type": "error", "id": "LOCKED", "text": "record is locked"},
                        "times": REFUSED_WRITES})
    start = threading.Barrier(PATIENTS)
    results = {}
    threads = [threading.Thread(target=patient_work, args=(system, version_id, n, start, results))
               for n in range(PATIENTS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)

    assert sorted(results) == list(range(PATIENTS))
    failed = {n: outcome for n, (_, outcome) in results.items() if isinstance(outcome, Exception)}
    assert failed == {}
    replies = [reply for replies, _ in results.values() for reply in replies]
    assert len(replies) >= PATIENTS * 5
    errors = [reply for reply in replies if reply.status != 200]
    assert len(errors) == REFUSED_WRITES
    assert all(reply.method == "PATCH" and reply.status == 500 and
               reply.json[0]["message"] == "measurement : record is locked" for reply in errors)
    assert system.service.process.poll() is None

    # Every accepted value is at the fake, sent once; every refused one is not there.
    patients = {p["pid"]: p for p in system.fake.control("patients")}
    updates = system.fake.requests("tavo", "measurement", "u")
    assert len(updates) == PATIENTS * 2
    sent = {}
    for update in updates:
        key = (update["parameter"]["pid"], update["parameter"]["id"])
        sent[key] = sent.get(key, 0) + 1
    assert set(sent.values()) == {1}
    accepted = 0
    for n, (_, written) in results.items():
        pid = f"P-{n:03d}"
        stored = {m["id"]: m["value"] for m in patients[pid]["measurements"]}
        for name, record in (("note", f"m.{pid}.12"), ("diary", f"m.{pid}.13")):
            value = f"{name} of patient {n}"
            if value in written.values():
                accepted += 1
                assert stored[record] == value
            else:
                assert stored[record] == "?"
    assert accepted == PATIENTS * 2 - REFUSED_WRITES
