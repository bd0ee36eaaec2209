"""A study's structure stays sound under every staff edit: the whole system, the edits a careless
or hostile member of the study team might send, and what MongoDB holds afterwards. A refused
write changes no stored document and leaves no entry in the study's audit trail (the
request-level record of the refusal is written as for every request), and patients still
activate."""

import random
import threading

import pytest
from bson import ObjectId

import flows
from conftest import demo_fixture, many_patients, module_system, STUDY_DB

PATIENTS = 12
ROUNDS = 20


@pytest.fixture(scope="module")
def system(tmp_path_factory):
    # Patients that are not activated yet, one for each activation a test makes.
    yield from module_system(tmp_path_factory,
                             fixture=many_patients(demo_fixture(), PATIENTS, activated=False))


class Study:
    """The imported demo study with its active version and enabled events, and what the
    checks of a test read of it."""

    def __init__(self, system):
        self.system = system
        self.staff = flows.Staff(system)
        self.version_id = flows.prepare_study(self.staff)
        self.db = system.study()
        self.id = str(self.db.study.find_one()["_id"])
        self.activations = 0

    def jsonapi(self, method, path, data=None):
        return self.system.client.jsonapi(method, f"{STUDY_DB}/{path}", self.staff.token, data)

    def dump(self):
        """Every stored document of the study database, audit entries included."""
        return {name: sorted(str(d) for d in self.db[name].find())
                for name in self.db.list_collection_names()}

    def refused(self, method, path, data, status, title):
        """The request is refused as said, and nothing of the study changed."""
        before = self.dump()
        reply = self.jsonapi(method, path, data)
        assert (reply.status, reply.json["errors"][0]["title"]) == (status, title), reply
        assert self.dump() == before, (method, path)
        return reply

    def activates(self):
        """A patient not activated before activates with the study's active version."""
        pid = f"P-{self.activations:03d}"
        self.activations += 1
        reply = self.system.client.request(
            "GET", f"/api/patient/Activate?patient-id={pid}&patient-password=first-pw")
        assert reply.status == 200, reply
        assert (reply.json["study-id"], reply.json["version-id"]) == (STUDY_DB, self.version_id)

    def listed(self):
        return [link["id"] for link in self.db.study.find_one()["_versions"]]

    def stored_versions(self):
        return {str(v["_id"]) for v in self.db.version.find()}


@pytest.fixture
def study(fresh):
    return Study(fresh)


def identifier(collection, item_id):
    return {"type": collection, "id": item_id}


def test_an_import_racing_a_stale_version_list_leaves_every_version_listed(study):
    for n in range(ROUNDS):
        stale = study.listed()
        replies = {}
        start = threading.Barrier(2)

        def imported():
            start.wait()
            replies["import"] = study.staff.config(
                "POST", "studies", {"data": {"study-id": flows.PROTOCOL,
                                             "study-name": f"round-{n}"}})

        def reordered():
            start.wait()
            threading.Event().wait(random.uniform(0, 0.05))  # somewhere inside the import
            replies["patch"] = study.jsonapi(
                "PATCH", f"study/{study.id}/_versions",
                [identifier("version", v) for v in reversed(stale)])

        threads = [threading.Thread(target=imported), threading.Thread(target=reordered)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=120)
        assert replies["import"].status == 200, replies["import"]
        # The reorder came first, or its list was refused as stale.
        assert replies["patch"].status in (200, 409), replies["patch"]
        listed = study.listed()
        assert len(listed) == len(set(listed)) == n + 2
        assert set(listed) == study.stored_versions()
        assert replies["import"].json["success"]["version-id"] in listed
    study.activates()


def test_the_active_version_names_a_listed_version_only(study):
    widget = str(study.db.widget.find_one()["_id"])
    path = f"study/{study.id}/_active-version"
    study.refused("PATCH", path, identifier("version", "null"), 404,
                  "Related object not found in db: version 'null'")
    study.refused("PATCH", f"study/{study.id}/relationships/_active-version",
                  identifier("widget", widget), 409,
                  "the active version must be one of the study's versions")
    study.refused("PATCH", f"study/{study.id}",
                  {"type": "study", "id": study.id, "relationships": {
                      "active-version": {"data": identifier("widget", widget)}}},
                  409, "the active version must be one of the study's versions")
    assert study.db.study.find_one()["_active-version"]["id"] == study.version_id
    study.activates()


def test_link_fields_are_not_attributes(study):
    widget = str(study.db.widget.find_one()["_id"])
    rule = "' is not allowed: names beginning with '_' are links, written as relationships"
    study.refused("PATCH", f"study/{study.id}",
                  {"type": "study", "id": study.id, "attributes": {"_versions": "oops"}},
                  400, "attribute name '_versions" + rule)
    study.refused("PATCH", f"widget/{widget}",
                  {"type": "widget", "id": widget, "attributes": {"_measurements": "oops"}},
                  400, "attribute name '_measurements" + rule)
    assert study.jsonapi("GET", f"study/{study.id}/_versions").status == 200
    study.activates()


def test_a_study_is_removed_with_its_database_whatever_its_documents_hold(study):
    system = study.system
    study.refused("DELETE", f"study/{study.id}", None, 409,
                  "a study is removed with its database through /api/config/remove")
    study.refused("POST", "study", {"type": "study", "attributes": {"name": flows.PROTOCOL}},
                  409, "a study is made by importing it through /api/config/studies")
    study.activates()

    # A database whose study document is malformed, or gone, is still removed.
    for damage in (lambda: study.db.study.update_one({}, {"$set": {"_versions": "oops"}}),
                   lambda: study.db.study.delete_many({})):
        damage()
        assert study.jsonapi("GET", "").status == 500
        reply = study.staff.config("DELETE", "remove",
                                   query=f"study-id={STUDY_DB}&version-id=all")
        assert reply.status == 200, reply
        assert STUDY_DB not in system.db.list_database_names()
        study.staff.import_study()
    assert len(list(study.db.study.find())) == 1


def test_links_must_name_stored_documents_of_the_study(study):
    event = study.db["scheduled-event"].find_one({"name": "BASELINE"})
    event_id = str(event["_id"])
    widget = study.db.widget.find_one({"_id": ObjectId(event["_widgets"][0]["id"])})
    widget_id = str(widget["_id"])
    missing = str(ObjectId())
    for linkage, title in (
            ([identifier("$cmd", "a.b")], "Related object not found in db: $cmd 'a.b'"),
            ([identifier("measurement", missing)],
             f"Related object not found in db: measurement '{missing}'")):
        relationships = {"measurements": {"data": linkage}}
        study.refused("PATCH", f"widget/{widget_id}",
                      {"type": "widget", "id": widget_id, "relationships": relationships},
                      404, title)
        study.refused("POST", "widgets",
                      {"type": "widget", "attributes": {"name": "NEW"},
                       "relationships": relationships}, 404, title)
        study.refused("PATCH", f"widget/{widget_id}/relationships/_measurements", linkage,
                      404, title)
    study.refused("PATCH", f"scheduled-event/{event_id}/_widgets",
                  [identifier("widget", missing)], 404,
                  f"Related object not found in db: widget '{missing}'")
    study.activates()
    # The patient app still shows the widget with its measurement.
    patient = f"P-{study.activations - 1:03d}"
    token = (f"patient-id={patient};patient-password=first-pw;study-id={STUDY_DB};"
             f"version-id={study.version_id}")
    events = study.system.client.request("GET", "/api/patient/scheduled-events", token=token)
    baseline = next(e for e in events.json if e["name"] == "BASELINE")
    widgets = study.system.client.request(
        "GET", f"/api/patient/scheduled-events/{baseline['id']}/widgets", token=token)
    assert widget["name"] in [w["name"] for w in widgets.json]


def test_reimport_and_sync_bring_the_capture_servers_study_data(study):
    system = study.system
    title = "Home blood pressure, second edition"
    system.fake.faults({"match": {"script": "dtp", "name": "protocol"},
                        "fields": {"short-title": title}, "times": 100})
    reply = study.staff.config("POST", "studies",
                               {"data": {"study-id": flows.PROTOCOL, "study-name": "v2"}})
    assert reply.status == 200, reply
    stored = study.db.study.find_one()
    assert stored["description"] == title
    assert stored["edc-information"]["field_desc"] == title
    assert len(stored["_versions"]) == 2

    study.db.study.update_one({}, {"$set": {"description": "stale"}})
    synced = study.staff.config("GET", "sync", query=f"study-id={STUDY_DB}&version-id="
                                                     f"{study.version_id}&to=v3")
    assert synced.status == 200, synced
    assert study.db.study.find_one()["description"] == title
    assert set(study.listed()) == study.stored_versions()


def test_commands_name_a_study_database_as_it_is_stored(study):
    reply = study.staff.config("DELETE", "remove", query="study-id=pro_demo1&version-id=all")
    assert reply.status == 403, reply
    assert reply.json["error"]["message"] == (
        "Not a study database: 'pro_demo1' (database names are normalized: 'PRO_DEMO1')")
    assert STUDY_DB in study.system.db.list_database_names()
    study.activates()


def test_a_change_without_its_audit_entry_answers_500(study):
    widget_id = str(study.db.widget.find_one()["_id"])
    entries = len(list(study.db["audit-log"].find()))
    study.system.db.admin.command({"standinFailCommand": "insert"})
    reply = study.jsonapi("PATCH", f"widget/{widget_id}",
                          {"type": "widget", "id": widget_id, "attributes": {"name": "RENAMED"}})
    assert (reply.status, reply.json["errors"][0]["title"]) == (
        500, "the change was stored, but its audit entry was not"), reply
    assert study.db.widget.find_one({"_id": ObjectId(widget_id)})["name"] == "RENAMED"
    assert len(list(study.db["audit-log"].find())) == entries
    assert f"Stored '{STUDY_DB}/widget/{widget_id}' without its audit entries" in \
        study.system.service.log_texts("JsonApiConnector")


def test_missing_relations_and_events_are_named(study):
    widget_id = str(study.db.widget.find_one()["_id"])
    reply = study.jsonapi("GET", f"widget/{widget_id}/_foo")
    assert (reply.status, reply.json["errors"][0]["title"]) == (404, "Relation not found in db")
    study.activates()
    token = (f"patient-id=P-{study.activations - 1:03d};patient-password=first-pw;"
             f"study-id={STUDY_DB};version-id={study.version_id}")
    missing = str(ObjectId())
    for route, collection in (("scheduled-events", "scheduled-event"),
                              ("unscheduled-events", "unscheduled-event")):
        reply = study.system.client.request(
            "GET", f"/api/patient/{route}/{missing}_tp.1/widgets", token=token)
        assert reply.status == 404, reply
        assert reply.json[0]["message"] == (
            f"Failed to Mongo read '{STUDY_DB}.{collection}' {{_id:{missing}}}")
