"""Every query the service sends by a key other than "_id" is served by an index it made: the
demo tour, the study team's work and the patient's work leave no find, update or delete that
the MongoDB stand-in finds uncovered (its rule: an index whose first key the filter bounds, and
that serves the find's sort).
A study whose indexes are missing, as an earlier release stored it, gets them at start."""

import pytest

import flows
from conftest import STUDY_DB
from test_demo_tour import paste_tour, system as tour_system  # noqa: F401


INDEX_LOG = "DataModel.Cfg.StudyIndexes"


def uncovered(system):
    """The queries of the service (libmongoc's, not the test's own) that no index covered
    since the last call, each described (the first 100)."""
    reply = system.db.admin.command("standinUncoveredQueries", driver="mongoc")
    described = [f'{q["command"]} {q["db"]}.{q["collection"]} {q["filter"]}' +
                 (f' sorted by {q["sort"]}' if "sort" in q else "")
                 for q in reply["queries"]]
    return described + [f'... {reply["count"]} in all'] * (reply["count"] > len(described))


def test_the_demo_tour_sends_only_indexed_queries(tour_system):  # noqa: F811
    uncovered(tour_system)
    result = paste_tour(tour_system)
    assert (result.returncode, result.stderr) == (0, "")
    assert uncovered(tour_system) == []


@pytest.mark.parametrize("flow", [flows.staff_flow, flows.patient_flow])
def test_the_flows_send_only_indexed_queries(fresh, flow):
    uncovered(fresh)
    flow(fresh)
    assert uncovered(fresh) == []


def test_a_study_without_indexes_gets_them_at_start(fresh):
    staff = flows.Staff(fresh)
    patient = flows.Patient(fresh)
    version_id = flows.prepare_study(staff)
    patient.activate(version_id)
    fresh.service.stop()
    # The study's documents again, without its indexes, as an earlier release left them.
    study = fresh.study()
    for name in study.list_collection_names():
        documents = list(study[name].find())
        study.drop_collection(name)
        study[name].insert_many(documents)
    assert list(study.version.index_information()) == ["_id_"]
    fresh.start_service()
    assert fresh.service.wait_for_log(
        lambda text: text == "Stored studies given their indexes at start: 1")
    uncovered(fresh)
    assert patient.scheduled_events()
    assert patient.get("unscheduled-event-templates")
    assert uncovered(fresh) == []


def index_names(db, collection):
    return set(db[collection].index_information())


def test_indexes_that_cannot_be_made_fail_no_write(fresh):
    """An import whose createIndexes the server holds beyond its time limit (a build waiting
    for its commit quorum), a copy whose createIndexes loses its connection, and a sync after an
    operator made one of the service's keys under another name: each answers 200 with a
    warning naming the collection and the indexes, and the sync makes every other index."""
    staff = flows.Staff(fresh)
    admin = fresh.db.admin
    earlier = len(fresh.service.log_texts(INDEX_LOG))

    def warnings():
        return fresh.service.log_texts(INDEX_LOG)[earlier:]

    failed = f"of '{STUDY_DB}.measurement' could not be made: "
    left = (f"The indexes of '{STUDY_DB}' after 'measurement' are left to its next import, "
            "copy or sync")
    staff.login()
    admin.command("standinDelay", "createIndexes", ms=45000, count=1)
    v1 = staff.import_study()
    admin.command("standinCloseConnection", "createIndexes", count=1)
    staff.copy(v1, "v2")
    held, dropped = warnings()[0:2], warnings()[2:]
    for made, reason in ((held, "MongoDB server error: operation exceeded time limit"),
                         (dropped, "MongoDB connection failure")):
        assert len(made) == 2 and made[1] == left, made
        assert made[0].startswith("The indexes _link.id_1, ") and failed + reason in made[0]

    study = fresh.study()
    study.widget.create_index([("_measurements.id", 1)], name="by_measurements")
    staff.new_version("sync", "Synchronized", v1, "v3")
    assert warnings()[4:] == [
        f"The index _measurements.id_1 of '{STUDY_DB}.widget' could not be made: MongoDB "
        "server error: Index already exists with a different name: by_measurements"]
    widget = index_names(study, "widget")
    assert "by_measurements" in widget and "_measurements.id_1" not in widget
    assert {"_link.id_1", "_version.id_1__id_1", "_widgets.id_1"} <= widget
    assert index_names(study, "measurement") >= {"_link.id_1", "_version.id_1__id_1"}
