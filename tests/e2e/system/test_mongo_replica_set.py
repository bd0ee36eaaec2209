"""MongoDB as a replica set: the stand-in plays the primary of the one-member set "rs0", given
to the service as a URI naming the set or as its host and port. A primary that steps down
answers the commands in flight NotWritablePrimary; the service's reads and writes are retried
and the requests succeed. During an election the set has no primary: the requests given the
set as a URI wait for the new one, and with primaryPreferred the reads are served meanwhile.
A stalled primary is given up after the socket time-out. A write whose reply is lost is retried
and stored once. A write that the primary stored without confirming its replication stays, and
the request says so."""

import threading
import time

import pytest
from bson import ObjectId

import flows
from conftest import (
    AUDIT_COLLECTION as AUDIT, STAFF_PASSWORD, STAFF_USER, STUDY_DB, module_system, wait_until,
)
from flows import PROTOCOL
from ports import free_port

FORMS = {
    "uri": {"db_uri": "mongodb://127.0.0.1:{port}/?replicaSet=rs0"},
    "host-and-port": {},
}
UNCONFIRMED = "the change was stored, but its replication was not confirmed"


@pytest.fixture(scope="module", params=list(FORMS))
def primary(request, tmp_path_factory):
    systems = module_system(tmp_path_factory, mongo_args=("--replica-set", "rs0"),
                            **FORMS[request.param])
    made = next(systems)
    made.form = request.param
    yield made
    next(systems, None)  # stops it and checks how it stopped


@pytest.fixture
def system(primary):
    primary.clean()
    primary.db.admin.command("standinReset", 1)
    return primary


def arm(system, control, command, **options):
    """Arms a control of the stand-in for the next `command`, with an empty command log."""
    commands(system)
    system.db.admin.command(control, command, **options)


def commands(system):
    return [(entry["command"], entry.get("collection"))
            for entry in system.db.admin.command("standinCommandLog", 1)["commands"]]


def retried(log, command):
    """Whether the first `command` of the log was sent twice in a row (the stepdown, then the
    retry)."""
    first = next(i for i, entry in enumerate(log) if entry[0] == command)
    return log[first + 1] == log[first]


def test_an_import_a_patch_and_an_event_list_that_meet_a_stepdown_succeed(system):
    staff, patient = flows.Staff(system), flows.Patient(system)
    staff.login()
    arm(system, "standinStepDown", "insert")
    version_id = staff.import_study()  # checks that the version is stored whole
    assert retried(commands(system), "insert")

    staff.activate_version(version_id)
    staff.enable_events(version_id)
    widget = staff.item("widget", version_id, "WEIGHT")
    widget_id = str(widget["_id"])
    arm(system, "standinStepDown", "findAndModify")
    renamed = staff.jsonapi("PATCH", f"{STUDY_DB}/widget/{widget_id}", {
        "type": "widget", "id": widget_id, "attributes": {"name": "Weight (kg)"}})
    assert renamed.status == 200, renamed
    assert renamed.json["data"]["attributes"]["name"] == "Weight (kg)"
    assert system.study().widget.find_one({"_id": widget["_id"]})["name"] == "Weight (kg)"
    assert retried(commands(system), "findAndModify")

    patient.activate(version_id)
    arm(system, "standinStepDown", "find")
    patient.scheduled_events()  # checks the events and their order
    assert retried(commands(system), "find")
    staff.check_audit()


def test_a_study_list_a_delete_and_a_removal_whose_listing_or_drop_meets_a_stepdown_succeed(
        system):
    staff = flows.Staff(system)
    version_id = flows.prepare_study(staff)
    arm(system, "standinStepDown", "listDatabases")
    staff.study_list()
    assert retried(commands(system), "listDatabases")

    widget_id = str(staff.item("widget", version_id, "WEIGHT")["_id"])
    arm(system, "standinStepDown", "listCollections")
    deleted = staff.jsonapi("DELETE", f"{STUDY_DB}/widget/{widget_id}")
    assert deleted.status == 204, deleted
    assert retried(commands(system), "listCollections")

    arm(system, "standinStepDown", "dropDatabase")
    staff.remove_study()
    assert retried(commands(system), "dropDatabase")
    staff.check_audit()


# -- an election ----------------------------------------------------------------------------------

# Longer than the host form's server selection of 3 s, well within libmongoc's 30 s.
ELECTION_MS = 5000


def elect(system, ms=ELECTION_MS):
    """The set has no primary for ms milliseconds (0: the member is elected at once)."""
    system.db.admin.command("standinElection", ms)


def test_an_import_a_patch_and_an_event_list_that_meet_an_election_succeed(system):
    if system.form != "uri":
        pytest.skip("a member given as host and port is waited for 3 s only")
    staff, patient = flows.Staff(system), flows.Patient(system)
    staff.login()
    elect(system)
    version_id = staff.import_study()  # checks that the version is stored whole

    staff.activate_version(version_id)
    staff.enable_events(version_id)
    widget = staff.item("widget", version_id, "WEIGHT")
    widget_id = str(widget["_id"])
    elect(system)
    renamed = staff.jsonapi("PATCH", f"{STUDY_DB}/widget/{widget_id}", {
        "type": "widget", "id": widget_id, "attributes": {"name": "Weight (kg)"}})
    assert renamed.status == 200, renamed
    assert system.study().widget.find_one({"_id": widget["_id"]})["name"] == "Weight (kg)"

    patient.activate(version_id)
    elect(system)
    patient.scheduled_events()  # checks the events and their order
    staff.check_audit()


SOCKET_TIMEOUT_MS = 3000


@pytest.fixture(scope="module")
def preferring(tmp_path_factory):
    """The set given with readPreference=primaryPreferred and a short socket time-out."""
    yield from module_system(
        tmp_path_factory, mongo_args=("--replica-set", "rs0"),
        db_uri="mongodb://127.0.0.1:{port}/?replicaSet=rs0&readPreference=primaryPreferred"
               f"&socketTimeoutMS={SOCKET_TIMEOUT_MS}")


@pytest.fixture
def activated(preferring):
    """A patient of a fresh study's active version, on the preferring system."""
    preferring.clean()
    patient = flows.Patient(preferring)
    patient.activate(flows.prepare_study(flows.Staff(preferring)))
    return patient


def test_with_primary_preferred_an_event_list_is_served_during_an_election(preferring, activated):
    system, patient = preferring, activated
    commands(system)
    elect(system, 600000)
    try:
        patient.scheduled_events()  # the driver still takes the member for the primary

        # A login's audit entry meets the election: the driver learns that the set has no
        # primary, and the login's write waits for one (up to 30 s).
        login = {}
        waiting = threading.Thread(target=lambda: login.update(reply=system.client.request(
            "POST", "/api/config/session",
            {"data": {"username": STAFF_USER, "password": STAFF_PASSWORD}})))
        waiting.start()
        seen = []
        assert wait_until(lambda: seen.extend(commands(system)) or ("update", AUDIT) in seen,
                          timeout=60), seen
        patient.scheduled_events()
        assert waiting.is_alive()  # the events came while the set had no primary
    finally:
        elect(system, 0)
    waiting.join(timeout=60)
    assert login["reply"].status == 200, login["reply"]
    # Its audit entry went in once the member was elected.
    assert system.audit()[-1]["what"] == "SUCCES: 'POST /api/config/session'"


def test_a_stalled_primary_is_given_up_after_the_socket_time_out(preferring, activated):
    system, patient = preferring, activated
    # The next find's reply is held far longer than any request may wait.
    system.db.admin.command("standinDelay", "find", ms=600000)
    started = time.monotonic()
    reply = patient.call("GET", "scheduled-events")
    waited = time.monotonic() - started
    assert reply.status == 200, reply
    # Given up after the 3 s socket time-out and read again; libmongoc's own 300 s would have
    # kept the request for five minutes.
    assert waited < 120, waited


def test_an_insert_whose_reply_was_lost_is_retried_and_stored_once(system):
    staff = flows.Staff(system)
    staff.login()
    arm(system, "standinCloseConnection", "insert", applied=True)
    staff.import_study()  # every item once: a second insert of one would be refused
    assert retried(commands(system), "insert")
    staff.check_audit()


def test_a_replica_set_member_given_as_host_and_port_is_warned_of(primary):
    warning = (f"127.0.0.1:{primary.mongo.port} is a member of the replica set 'rs0' but is "
               "given as host and port")
    if primary.form == "uri":
        assert not [t for t in primary.service.log_texts("ClientPool") if warning in t]
    else:
        assert primary.service.wait_for_log(lambda text: warning in text, timeout=60)


# -- a write concern that is not confirmed --------------------------------------------------------


@pytest.fixture(scope="module")
def standalone(tmp_path_factory):
    yield from module_system(tmp_path_factory)


def unconfirmed_lines(system):
    return [t for t in system.service.log_texts("UnconfirmedWrites")
            if "but its replication was not confirmed: waiting for replication timed out" in t]


def test_a_write_concern_error_keeps_what_was_stored_and_answers_500(standalone):
    system = standalone
    system.clean()
    staff = flows.Staff(system)
    staff.login()
    # The import's first insert takes the study's lease; the store's is the next one.
    arm(system, "standinWriteConcernError", "insert", after=1)
    reply = staff.config("POST", "studies", {"data": {"study-id": PROTOCOL, "study-name": "v1"}})
    assert (reply.status, reply.json) == (500, {"error": {"message": UNCONFIRMED}}), reply
    # Nothing was erased: the version is stored whole and listed.
    db = system.study()
    version = db.version.find_one({"name": "v1"})
    assert [link["id"] for link in db.study.find_one()["_versions"]] == [str(version["_id"])]
    assert len(flows.version_items(db, "widget", str(version["_id"]))) == len(
        flows.design_of(system.fixture)[2])
    lines = unconfirmed_lines(system)
    assert len(lines) == 1 and lines[0].startswith(f"Stored in '{STUDY_DB}.")

    widget = db.widget.find_one()
    widget_id = str(widget["_id"])
    arm(system, "standinWriteConcernError", "findAndModify")
    reply = staff.jsonapi("PATCH", f"{STUDY_DB}/widget/{widget_id}", {
        "type": "widget", "id": widget_id, "attributes": {"name": "RENAMED"}})
    assert (reply.status, reply.json["errors"][0]["title"]) == (500, UNCONFIRMED), reply
    assert db.widget.find_one({"_id": ObjectId(widget_id)})["name"] == "RENAMED"
    assert unconfirmed_lines(system)[1:] == [
        f"Stored in '{STUDY_DB}.widget', but its replication was not confirmed: waiting for "
        "replication timed out"]
    staff.check_audit()


# -- a URI with nothing listening -----------------------------------------------------------------


def test_a_uri_with_nothing_listening_fails_as_fast_as_the_host_form(tmp_path_factory):
    """libmongoc waits 30 s for a server by default; the service gives a URI the host form's
    3 s unless the URI sets its own."""
    port = free_port()
    systems = module_system(tmp_path_factory, db_uri=f"mongodb://127.0.0.1:{port}/")
    system = next(systems)
    try:
        started = time.monotonic()
        login = system.client.request("POST", "/api/config/session", {
            "data": {"username": STAFF_USER, "password": STAFF_PASSWORD}})
        login_seconds = time.monotonic() - started
        started = time.monotonic()
        studies = system.client.request("GET", "/api/config/studies",
                                        token=login.json["success"]["session-id"])
        studies_seconds = time.monotonic() - started
        assert login.status == 200, login
        assert studies.status == 500 and "MongoDB connection failure" in studies.body.decode()
        # Each request waits once for the server (the login for its audit entry, the study
        # list for its find): with libmongoc's default each wait alone would take 30 s, with
        # the short time-out about 3 s, so the bound tells them apart even on a busy machine.
        assert login_seconds < 30 and studies_seconds < 30, (login_seconds, studies_seconds)
    finally:
        next(systems, None)
