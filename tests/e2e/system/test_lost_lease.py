"""Two instances of the service on one MongoDB, where one of them loses the study's lease while
it still runs: it is stopped (SIGSTOP) past the lease during its store or during a burst of
JSON:API writes, its lease's insert is rolled back, or another instance's lease document was
written by a clock far off. The instance that lost the lease lists nothing and answers 503; the
other one's request is whole. A single pooled client (maxPoolSize=1) held by a store still renews the lease, and the
start-up index pass of a new instance never brings back a study removed meanwhile.

After every round: each listed version has its version document and all its items, the names
are one each, the study has at most one study document, a removed study stays removed, the
version list reads, and a patient activates and is served the events."""

import datetime
import os
import signal
import threading
import time

import pytest
from bson import ObjectId

import flows
from conftest import AUDIT_DB, STUDY_DB, module_system, wait_until
# The system of two instances with a short lease, and the study team on each: the first
# instance's is the one that loses the lease.
from test_several_instances import (SETTINGS, a_patient_lists_events, at_once, check_study, ids,
                                    importing, removing, second, staff, system)  # noqa: F401

ROUNDS = 3
LEASE_SECONDS = int(SETTINGS["db.study-lease-time"])
BUSY = f"the study '{STUDY_DB}' is being changed by another request; try again in 120 s"
# The inserts of an import of a stored study that pass before the one held back: the study's
# lease and the version document; the measurements' is applied and its reply held.
PASSING_INSERTS = 2


def hold_an_insert(system, after, ms):
    system.db.admin.command({"standinDelay": "insert", "ms": ms, "after": after})


def in_background(call):
    """Runs call on a thread; the returned join() gives its result."""
    result = []
    thread = threading.Thread(target=lambda: result.append(call()), daemon=True)
    thread.start()

    def join():
        thread.join(timeout=300)
        assert not thread.is_alive()
        return result[0]
    return join


def importing_held(staff_member, name, ms):
    """Starts an import of the name whose store is under way and held (its measurements
    stored, the reply of their insert held for ms); the returned join() gives its reply."""
    system = staff_member.system
    hold_an_insert(system, PASSING_INSERTS, ms)
    held = in_background(importing(staff_member, name))
    assert wait_until(lambda: storing(system.study(), name))
    return held


def storing(db, name):
    """Whether a version of the name has some of its measurements stored."""
    return any(flows.version_items(db, "measurement", i)
               for i in ids(db.version.find({"name": name})))


def paused(service):
    """A context that stops the service's process and lets it go on at its end."""
    class Pause:
        def __enter__(self):
            os.kill(service.process.pid, signal.SIGSTOP)

        def __exit__(self, *_):
            os.kill(service.process.pid, signal.SIGCONT)
    return Pause()


def expect_lost(reply):
    """The busy refusal, as /api/config words it or as the JSON:API does."""
    assert reply.status == 503, reply
    body = reply.json
    text = body["error"]["message"] if "error" in body else body["errors"][0]["title"]
    assert text == BUSY, reply


def test_a_holder_paused_past_its_lease_during_an_import_lists_nothing(staff):
    first, other, v1 = staff
    system = first.system
    db = system.study()
    measurements = len(flows.version_items(db, "measurement", v1))
    for round_ in range(ROUNDS):
        name = f"paused-{round_}"
        held = importing_held(first, name, 4000)
        with paused(system.service):
            # Takes the study over once the lease stayed unchanged for a lease time, and
            # erases the paused import's version as unfinished.
            taken = importing(other, name)()
        assert taken.status == 200, taken
        expect_lost(held())
        listed = check_study(system, first, measurements)
        made = taken.json["success"]["version-id"]
        assert ids(db.version.find({"name": name})) == [made]
        assert made in listed
        assert len(list(db.study.find())) == 1
        a_patient_lists_events(system, v1)


def test_a_holder_paused_past_its_lease_in_a_json_api_write_burst_writes_nothing(staff):
    """The first write of the burst has taken the lease (its insert applied, the reply held)
    when its instance stops; the other instance's write takes the study over. The paused write
    answers 503 and changes nothing, the burst's later writes are made."""
    first, other, v1 = staff
    system = first.system
    db = system.study()
    measurements = len(flows.version_items(db, "measurement", v1))
    widget_id = str(flows.version_items(db, "widget", v1)[0]["_id"])

    def rename(staff_member, name):
        return staff_member.jsonapi("PATCH", f"{STUDY_DB}/widget/{widget_id}", {
            "type": "widget", "id": widget_id, "attributes": {"name": name}})

    def stored_name():
        return db.widget.find_one({"_id": ObjectId(widget_id)})["name"]

    for round_ in range(ROUNDS):
        names = [f"a-{round_}-{n}" for n in range(4)]
        hold_an_insert(system, 0, 4000)
        burst = in_background(lambda: [rename(first, name) for name in names])
        assert wait_until(lambda: system.db[AUDIT_DB]["study-lease"].find_one(
            {"_id": STUDY_DB}) is not None)
        with paused(system.service):
            taken = rename(other, f"b-{round_}")
            assert taken.status == 200, taken
            assert stored_name() == f"b-{round_}"
        replies = burst()
        expect_lost(replies[0])
        assert [r.status for r in replies[1:]] == [200] * 3, replies
        assert stored_name() == names[-1]
        check_study(system, first, measurements)
        a_patient_lists_events(system, v1)


def test_a_removal_while_the_holder_is_paused_keeps_the_study_removed(staff):
    first, other, v1 = staff
    system = first.system
    db = system.study()
    for round_ in range(ROUNDS):
        name = f"removed-{round_}"
        held = importing_held(first, name, 4000)
        with paused(system.service):
            removal = removing(other, "all")()
        assert removal.status == 200, removal
        expect_lost(held())
        # Nothing of the study came back: no study document, no version.
        assert db.study.find_one() is None
        assert list(db.version.find()) == []
        v1 = flows.prepare_study(first)
        a_patient_lists_events(system, v1)


def test_a_lease_rolled_back_during_a_first_import_stores_one_study_document(staff):
    """The lease's insert is acknowledged and then rolled back, as on a primary that stepped
    down: the other instance takes a lease of its own and imports the new study too; one study
    document is stored, the other import answers 503 and leaves nothing."""
    first, other, v1 = staff
    system = first.system
    db = system.study()
    measurements = len(flows.version_items(db, "measurement", v1))
    for round_ in range(ROUNDS):
        assert removing(first, "all")().status == 200
        # The import's first insert takes its lease: acknowledged, then rolled back.
        system.db.admin.command({"standinRollBack": "insert"})
        held = importing_held(first, "v1", 8000)
        assert system.db[AUDIT_DB]["study-lease"].find_one({"_id": STUDY_DB}) is None
        taken = importing(other, "v1")()
        assert taken.status == 200, taken
        expect_lost(held())
        assert len(list(db.study.find())) == 1
        made = taken.json["success"]["version-id"]
        assert check_study(system, first, measurements) == [made]
        assert ids(db.version.find()) == [made]
        first.activate_version(made)
        first.enable_events(made)
        a_patient_lists_events(system, made)


@pytest.mark.parametrize("seconds_left", [-45, 45])
def test_a_lease_written_by_another_clock_is_judged_on_the_waiter_s_own(staff, seconds_left):
    """A lease document of an instance that stopped renewing, its expiry written by a clock
    far behind or far ahead: it is taken over once it stayed unchanged for a lease time, never
    at once and never only once that expiry is reached."""
    first, other, v1 = staff
    system = first.system
    measurements = len(flows.version_items(system.study(), "measurement", v1))
    for round_ in range(ROUNDS):
        expires = time.time() + seconds_left
        system.db[AUDIT_DB]["study-lease"].insert_one({
            "_id": STUDY_DB, "owner": "elsewhere/4242/0000abcd/1", "epoch": 1, "renewals": 0,
            "expires": datetime.datetime.fromtimestamp(expires, datetime.timezone.utc)})
        asked = time.monotonic()
        made = first.new_version("copy", "Copied", v1, f"clock-{seconds_left}-{round_}")
        assert time.monotonic() - asked >= LEASE_SECONDS
        assert made in check_study(system, first, measurements)
        a_patient_lists_events(system, v1)


def test_a_pool_of_one_client_held_by_a_store_still_renews(tmp_path_factory):
    """With maxPoolSize=1 the store holds the one pooled client; the renewals have a client of
    their own: the lease outlives a store longer than itself, and the other instance waits."""
    made = module_system(tmp_path_factory, settings=SETTINGS,
                         db_uri="mongodb://127.0.0.1:{port}/?maxPoolSize=1")
    system = next(made)
    try:
        service, client = system.another_service("service-2")
        try:
            first = flows.Staff(system)
            other = flows.Staff(system)
            other.client = client
            v1 = flows.prepare_study(first)
            other.login()
            db = system.study()
            measurements = len(flows.version_items(db, "measurement", v1))
            for round_ in range(ROUNDS):
                hold_an_insert(system, PASSING_INSERTS, 2 * LEASE_SECONDS * 1000)
                long_store, waiting = at_once(importing(first, f"long-{round_}"),
                                              importing(other, f"waits-{round_}"))
                assert long_store.status == 200, long_store
                assert waiting.status == 200, waiting
                assert len(check_study(system, first, measurements)) == 1 + 2 * (round_ + 1)
                a_patient_lists_events(system, v1)
            for instance in (system.service, service):
                assert not [t for t in instance.log_texts("StudyDatabaseLease") if "lost" in t]
        finally:
            assert service.stop() == 0
    finally:
        next(made, None)


def test_the_start_up_index_pass_never_brings_a_removed_study_back(staff, system):
    first, other, v1 = staff
    for round_ in range(ROUNDS):
        starting = in_background(lambda: system.another_service(f"starting-{round_}"))
        assert removing(other, "all")().status == 200
        service, _ = starting()
        try:
            assert service.wait_for_log(
                lambda text: text.startswith("Stored studies given their indexes at start"))
            assert STUDY_DB not in system.db.list_database_names()
        finally:
            assert service.stop() == 0
        v1 = flows.prepare_study(first)
        a_patient_lists_events(system, v1)
