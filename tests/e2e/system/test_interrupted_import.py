"""A service killed in the middle of an import: the whole system, a generated design of 8,000
measurements (testing/generated_design.py), and what MongoDB holds. The new version's documents
stored before the kill stay behind, listed nowhere; after a restart, an import under the same
name erases them and succeeds, and the study's listed version is as it was.

The MongoDB stand-in holds back its reply to one insert of the import's store (standinDelay, the
insert itself applied), so that the kill lands while the store is under way and before the study
lists the version; the test waits for that insert to arrive, never for a time."""

import http.client
import os
import sys
import threading

import pytest
from bson import ObjectId

import flows
from conftest import (STAFF_PASSWORD, STAFF_USER, STUDY_DB, module_system, wait_until,
                      without_fence)

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "testing"))
import generated_design  # noqa: E402

MEASUREMENTS = 8000
# The inserts of a store that pass before the one held back: the study's lease, the version
# document, then the measurements; the elements' insert is held.
PASSING_INSERTS = 3
# Safety nets only: the generated design's import under the sanitizers on a busy machine.
IMPORT_TIMEOUT = 600


@pytest.fixture(scope="module")
def system(tmp_path_factory):
    # The import's many reads of the capture server on kept connections, as a deployment next to
    # it may run: only the size of the design is under test here.
    # The killed service's lease of the study outlasts it: a short one, and a wait for the
    # study longer than that, let the restarted service take it over.
    yield from module_system(tmp_path_factory,
                             settings={"edc-connector.velmoran.keep-alive": "30",
                                       "db.study-lease-time": "2", "db.study-lock-wait": "120"})


def generated_fixture():
    fixture = generated_design.generated_fixture(MEASUREMENTS)
    for user in fixture["users"]:
        if user["name"] == STAFF_USER:
            user["password"] = STAFF_PASSWORD
    return fixture


def count(collection, selector=None):
    return len(list(collection.find(selector or {}, {"_id": 1})))


def version_documents(db, version_id):
    """Every document of the study database that belongs to the version or is about it."""
    found = [d for d in db.version.find({"_id": ObjectId(version_id)})]
    for collection in db.list_collection_names():
        found += db[collection].find({"$or": [{"_version.id": version_id},
                                              {"_link.id": version_id}]})
    return found


def test_an_import_killed_midway_is_erased_by_the_next_import_of_its_name(fresh):
    system = fresh
    staff = flows.Staff(system)
    v1 = flows.prepare_study(staff)
    db = system.study()
    listed_before = without_fence(db.study.find_one())

    # The capture server's design grows to 8,000 measurements; the session starts again.
    system.fake.reset(generated_fixture())
    staff.login()
    system.db.admin.command({"standinDelay": "insert", "ms": 600000, "after": PASSING_INSERTS})
    elements = count(db.element)

    def cut_short():
        try:
            staff.client.request("POST", "/api/config/studies",
                                 {"data": {"study-id": flows.PROTOCOL, "study-name": "v2"}},
                                 staff.token)
        except (OSError, http.client.HTTPException):
            pass  # the service is gone before its reply

    importing = threading.Thread(target=cut_short, daemon=True)
    importing.start()
    # The held insert has arrived once the new version's elements are stored.
    assert wait_until(lambda: count(db.element) > elements, timeout=IMPORT_TIMEOUT)
    assert system.service.stop(sig=9) == -9
    importing.join(timeout=60)
    assert not importing.is_alive()

    unfinished = db.version.find_one({"name": "v2"})
    assert unfinished is not None
    unfinished_id = str(unfinished["_id"])
    stored = count(db.measurement, {"_version.id": unfinished_id})
    assert stored > MEASUREMENTS * 0.9
    assert without_fence(db.study.find_one()) == listed_before

    system.start_service()
    staff.login()
    reply = staff.client.request(
        "POST", "/api/config/studies", {"data": {"study-id": flows.PROTOCOL, "study-name": "v2"}},
        staff.token, connection=staff.client.connect(timeout=IMPORT_TIMEOUT))
    assert reply.status == 200, reply
    v2 = reply.json["success"]["version-id"]
    assert v2 != unfinished_id
    assert version_documents(db, unfinished_id) == []
    assert [link["id"] for link in db.study.find_one()["_versions"]] == [v1, v2]
    assert count(db.measurement, {"_version.id": v2}) == stored
    assert f"Erased the unfinished version '{unfinished_id}' of '{STUDY_DB}'" in \
        system.service.log_texts("DataModel.Cfg.MongoConnection")
    assert [r["who"] for r in system.audit()
            if r["what"] == f"ERASED: version '{unfinished_id}' of '{STUDY_DB}'" and
            r["info"].startswith("the unfinished version 'v2', stored in part")] == [STAFF_USER]
    # The study stays whole for its staff: both versions read, v1 still active.
    assert staff.read(f"{STUDY_DB}/version/{v1}")["attributes"]["name"] == "v1"
    assert staff.read(f"{STUDY_DB}/version/{v2}")["attributes"]["name"] == "v2"
    assert db.study.find_one()["_active-version"]["id"] == v1
