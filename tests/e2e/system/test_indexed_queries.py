"""Every query the service sends by a key other than "_id" is served by an index it made: the
demo tour, the study team's work and the patient's work leave no find, update or delete that
the MongoDB stand-in finds uncovered (its rule: an index whose first key the filter bounds).
A study whose indexes are missing, as an earlier release stored it, gets them at start."""

import pytest

import flows
from test_demo_tour import paste_tour, system as tour_system  # noqa: F401


def uncovered(system):
    """The queries of the service (libmongoc's, not the test's own) that no index covered
    since the last call, each described (the first 100)."""
    reply = system.db.admin.command("standinUncoveredQueries", driver="mongoc")
    described = [f'{q["command"]} {q["db"]}.{q["collection"]} {q["filter"]}'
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
