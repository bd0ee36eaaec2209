"""MongoDB as a replica set: the stand-in plays the primary of the one-member set "rs0", given
to the service as a URI naming the set or as its host and port. A primary that steps down
answers the commands in flight NotWritablePrimary; the service's reads and writes are retried
and the requests succeed. A write whose reply is lost is retried and stored once. A write that
the primary stored without confirming its replication stays, and the request says so."""

import time

import pytest
from bson import ObjectId

import flows
from conftest import STAFF_PASSWORD, STAFF_USER, STUDY_DB, module_system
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
