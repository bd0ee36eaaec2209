"""A capture server that is slow to answer holds up only the requests that wait on it: a
JSON:API write whose session check is held back holds no lock of its study, and patients who
wait on the capture server hold no MongoDB client. The capture-server fake holds replies back
until the test lets them go, so what is checked is the order of events, not a time."""

import threading

import pytest

import flows
from conftest import (ACTIVE_PATIENT_ID, ACTIVE_PATIENT_PASSWORD, STUDY_DB, demo_fixture,
                      many_patients, module_system)
from service_process import wait_until

# The longest a request that must not wait on the held one may take, a safety net only.
ANSWER_LIMIT = 60
SESSION_CHECK = {"script": "dtp", "name": "protocol"}
TIMEPOINTS = {"script": "tavo", "name": "timepoint"}


@pytest.fixture(scope="module")
def system(tmp_path_factory):
    # Two MongoDB clients for all the service's workers, and a second activated patient.
    yield from module_system(tmp_path_factory, fixture=many_patients(demo_fixture(), 1),
                             db_uri="mongodb://127.0.0.1:{port}/?maxPoolSize=2")


@pytest.fixture
def staff(system):
    system.clean()
    staff = flows.Staff(system)
    staff.version_id = flows.prepare_study(staff)
    yield staff
    system.fake.release()


class InBackground:
    """A request sent on a thread of its own."""

    def __init__(self, send):
        self.reply = None
        self.thread = threading.Thread(target=self.run, args=(send,), daemon=True)
        self.thread.start()

    def run(self, send):
        self.reply = send()

    def wait(self, timeout=ANSWER_LIMIT):
        self.thread.join(timeout)
        return self.reply


def rename(staff, widget_id, name):
    return staff.client.jsonapi("PATCH", f"{STUDY_DB}/widget/{widget_id}", staff.token, {
        "type": "widget", "id": widget_id, "attributes": {"name": name}})


def held_once(system, hold):
    assert wait_until(lambda: system.fake.held() == {hold: 1}, ANSWER_LIMIT)


def test_a_write_whose_check_waits_holds_up_no_other_write_of_the_study(system, staff):
    first, second = [str(w["_id"]) for w in system.study().widget.find().limit(2)]
    system.fake.faults({"match": SESSION_CHECK, "hold": "check"})
    slow = InBackground(lambda: rename(staff, first, "slow"))
    held_once(system, "check")

    fast = InBackground(lambda: rename(staff, second, "fast")).wait()
    still_held = system.fake.held()
    system.fake.release("check")
    assert (fast.status if fast else None, still_held) == (200, {"check": 1}), fast
    assert slow.wait().status == 200, slow.reply
    names = {str(w["_id"]): w["name"] for w in system.study().widget.find()}
    assert (names[first], names[second]) == ("slow", "fast")


def test_a_write_whose_study_went_while_its_check_waited_changes_nothing(system, staff):
    widget = str(system.study().widget.find_one()["_id"])
    system.fake.faults({"match": SESSION_CHECK, "hold": "check"})
    slow = InBackground(lambda: rename(staff, widget, "too late"))
    held_once(system, "check")

    removed = InBackground(lambda: staff.config(
        "DELETE", "remove", query=f"study-id={STUDY_DB}&version-id=all")).wait()
    system.fake.release("check")
    assert removed is not None and removed.status == 200, removed
    late = slow.wait()
    assert late.status == 500, late
    assert late.json["errors"][0]["title"] == "Failed to load " + STUDY_DB
    assert STUDY_DB not in system.db.list_database_names()


def test_a_write_whose_study_changed_while_its_check_waited_changes_nothing(system, staff):
    widget = system.study().widget.find_one()
    system.fake.faults({"match": SESSION_CHECK, "hold": "check"})
    slow = InBackground(lambda: rename(staff, str(widget["_id"]), "too late"))
    held_once(system, "check")

    # As a re-import under another protocol leaves the database: the check was for the old one.
    system.study().study.update_one({}, {"$set": {"name": "OTHER-PROTOCOL"}})
    system.fake.release("check")
    late = slow.wait()
    assert (late.status, late.json["errors"][0]["title"]) == (
        409, "the study changed while the request was authorized"), late
    assert system.study().widget.find_one({"_id": widget["_id"]})["name"] == widget["name"]


def test_patients_waiting_on_the_capture_server_leave_the_pool_to_a_staff_read(system, staff):
    tokens = [f"patient-id={pid};patient-password={password};study-id={STUDY_DB};"
              f"version-id={staff.version_id}"
              for pid, password in ((ACTIVE_PATIENT_ID, ACTIVE_PATIENT_PASSWORD),
                                    ("P-000", "pw-0"))]
    system.fake.faults({"match": TIMEPOINTS, "hold": "timepoints", "times": 2})
    patients = [InBackground(lambda token=token: system.client.request(
        "GET", "/api/patient/scheduled-events", token=token)) for token in tokens]
    assert wait_until(lambda: system.fake.held() == {"timepoints": 2}, ANSWER_LIMIT)

    read = InBackground(lambda: staff.client.jsonapi("GET", f"{STUDY_DB}/widget",
                                                     staff.token)).wait()
    still_held = system.fake.held()
    system.fake.release("timepoints")
    assert (read.status if read else None, still_held) == (200, {"timepoints": 2}), read
    assert len(read.json["data"]) == len(list(system.study().widget.find()))
    listed = [patient.wait() for patient in patients]
    assert [reply.status for reply in listed] == [200, 200], listed
    names = [[event["name"] for event in reply.json] for reply in listed]
    assert names[0] and names[0] == names[1], names
