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
from conftest import demo_fixture, many_patients, module_system, STUDY_DB, without_fence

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

    def with_data(self, method, path, data):
        """As jsonapi, with a body whose "data" may be null."""
        return self.system.client.request(method, f"/api/config/studies/{STUDY_DB}/{path}",
                                          {"data": data}, self.staff.token,
                                          content_type="application/vnd.api+json")

    def dump(self):
        """Every stored document of the study database, audit entries included."""
        return {name: sorted(str(without_fence(d)) for d in self.db[name].find())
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

    def patient_token(self):
        """The token of a patient activated now, with the study's active version."""
        self.activates()
        return (f"patient-id=P-{self.activations - 1:03d};patient-password=first-pw;"
                f"study-id={STUDY_DB};version-id={self.version_id}")

    def event_widgets(self, token, name):
        """The widgets the patient app gets for the open event of that name, by name."""
        client = self.system.client
        events = client.request("GET", "/api/patient/scheduled-events", token=token)
        assert events.status == 200, events
        event = next(e for e in events.json if e["name"] == name)
        widgets = client.request("GET", f"/api/patient/scheduled-events/{event['id']}/widgets",
                                 token=token)
        assert widgets.status == 200, widgets
        return {w["name"]: w for w in widgets.json}

    def item(self, collection, version_id, name):
        return self.staff.item(collection, version_id, name)

    def baseline_widget(self, version_id, name):
        """The stored widget of that name on the version's BASELINE event."""
        event = self.item("scheduled-event", version_id, "BASELINE")
        widgets = [self.db.widget.find_one({"_id": ObjectId(link["id"])})
                   for link in event["_widgets"]]
        return next(w for w in widgets if w["name"] == name)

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
                       "relationships": dict(relationships, versions={
                           "data": identifier("version", study.version_id)})}, 404, title)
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
    # The write's first insert takes the study's lease; its audit entry's is the next one.
    study.system.db.admin.command({"standinFailCommand": "insert", "after": 1})
    reply = study.jsonapi("PATCH", f"widget/{widget_id}",
                          {"type": "widget", "id": widget_id, "attributes": {"name": "RENAMED"}})
    assert (reply.status, reply.json["errors"][0]["title"]) == (
        500, "the change was stored, but its audit entry was not"), reply
    assert study.db.widget.find_one({"_id": ObjectId(widget_id)})["name"] == "RENAMED"
    assert len(list(study.db["audit-log"].find())) == entries
    # The log is written on a thread of its own: the line may follow the reply.
    logged = f"Stored '{STUDY_DB}/widget/{widget_id}' without its audit entries"
    assert study.system.service.wait_for_log(lambda text: text == logged, timeout=60), logged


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


STUDY_OWN_FIELDS = ("the study's 'name', 'study' and 'edc-information' are the capture server's "
                    "and the database's: they change with a re-import through "
                    "/api/config/studies")


def test_the_studys_own_fields_change_only_with_a_reimport(study):
    """The study's name is the protocol every authorization asks about, "study" its database,
    "edc-information" the capture server's record: a PATCH of one of them is refused, and a
    study that an older service let be renamed is still removed whole."""
    path = f"study/{study.id}"
    stored = study.db.study.find_one()
    for attributes in ({"name": "Blood pressure study"}, {"study": "PRO_OTHER"},
                       {"edc-information": {"protocol-id": "DEMO-2"}},
                       {"description": "kept out too", "name": "Blood pressure study"}):
        study.refused("PATCH", path, {"type": "study", "id": study.id, "attributes": attributes},
                      409, STUDY_OWN_FIELDS)
    # The values as stored may come along with another change.
    same = study.jsonapi("PATCH", path, {"type": "study", "id": study.id, "attributes": {
        "name": stored["name"], "study": stored["study"], "description": "Home blood pressure"}})
    assert same.status == 200, same
    # Staff and patients still work, and so do the commands.
    assert study.staff.study_list()["attributes"]["study"] == STUDY_DB
    assert study.jsonapi("GET", "").status == 200
    study.activates()
    assert study.staff.config("POST", "studies", {"data": {"study-id": flows.PROTOCOL,
                                                           "study-name": "v2"}}).status == 200
    assert study.staff.new_version("copy", "Copied", study.version_id, "v3")

    # A name that is no protocol of the capture server (an earlier service stored it): the
    # study is locked for the JSON:API, but removing it whole still works.
    study.db.study.update_one({}, {"$set": {"name": "Blood pressure study"}})
    assert study.jsonapi("GET", "").status == 403
    removed = study.staff.config("DELETE", "remove", query=f"study-id={STUDY_DB}&version-id=all")
    assert removed.status == 200, removed
    assert STUDY_DB not in study.system.db.list_database_names()


def test_links_fit_their_field_within_one_version(study):
    """v1 is the old version, its copy v2 the active one. Links of v2's widget that name
    another version, the wrong collection or the wrong shape are refused; so the patients of v2
    keep their widgets when v1 is removed, and v2 can be copied."""
    v1 = study.version_id
    v2 = study.staff.new_version("copy", "Copied", v1, "v2")
    study.staff.activate_version(v2)
    study.version_id = v2
    widget = study.baseline_widget(v2, "SYSTOLIC")
    widget_id = str(widget["_id"])
    own = widget["_measurements"][0]["id"]
    old_id = study.baseline_widget(v1, "SYSTOLIC")["_measurements"][0]["id"]
    relation = f"widget/{widget_id}/relationships/_measurements"
    study.refused("PATCH", relation, [identifier("measurement", old_id)], 409,
                  f"'_measurements' links measurement '{old_id}' of another version")
    study.refused("PATCH", f"widget/{widget_id}",
                  {"type": "widget", "id": widget_id,
                   "relationships": {"versions": {"data": identifier("version", v1)}}},
                  409, "'_version' of a widget is not changed: a document stays in the version "
                       "it belongs to")
    study.refused("PATCH", relation, [identifier("widget", widget_id)], 400,
                  f"'_measurements' of a widget holds measurement documents, not widget "
                  f"'{widget_id}'")
    study.refused("PATCH", relation, identifier("measurement", own), 400,
                  "'_measurements' of a widget takes a list of resource identifiers")
    # A new widget links within the version it names.
    study.refused("POST", "widgets",
                  {"type": "widget", "attributes": {"name": "NEW"},
                   "relationships": {"versions": {"data": identifier("version", v2)},
                                     "measurements": {"data": [identifier("measurement",
                                                                          old_id)]}}},
                  409, f"'_measurements' links measurement '{old_id}' of another version")
    # The id a path takes in capitals is taken so in a link, and stored in lower case.
    same = study.jsonapi("PATCH", f"widget/{widget_id.upper()}/_measurements",
                         [identifier("measurement", own.upper())])
    assert same.status == 200, same
    assert study.db.widget.find_one({"_id": widget["_id"]})["_measurements"] == [
        {"id": own, "type": "measurement"}]

    token = study.patient_token()
    before = study.event_widgets(token, "BASELINE")
    removed = study.staff.config("DELETE", "remove", query=f"study-id={STUDY_DB}&version-id={v1}")
    assert removed.status == 200, removed
    after = study.event_widgets(token, "BASELINE")
    assert list(after) == list(before)
    assert {"SYSTOLIC", "DIASTOLIC"} <= set(after)
    assert after["SYSTOLIC"]["measurements"][0]["id"] == before["SYSTOLIC"]["measurements"][0][
        "id"]
    assert study.staff.new_version("copy", "Copied", v2, "v3")


def test_a_list_names_each_document_once(study):
    """10,000 copies of one link are refused before the study's lock is held for long, and the
    patient's event keeps its widgets."""
    event = study.item("scheduled-event", study.version_id, "BASELINE")
    event_id = str(event["_id"])
    token = study.patient_token()
    before = study.event_widgets(token, "BASELINE")
    first = event["_widgets"][0]["id"]
    study.refused("PATCH", f"scheduled-event/{event_id}/_widgets",
                  [identifier("widget", first)] * 10000, 400,
                  f"'_widgets' names widget '{first}' twice")
    many = [identifier("widget", str(ObjectId())) for _ in range(1001)]
    study.refused("PATCH", f"scheduled-event/{event_id}/_widgets", many, 400,
                  "'_widgets' holds at most 1000 links")
    assert study.event_widgets(token, "BASELINE") == before


def test_deleting_a_measurement_keeps_each_widgets_lists_paired(study):
    """A widget of SYSTOLIC and DIASTOLIC with the type information of each: once SYSTOLIC's
    measurement is deleted, the widget shows DIASTOLIC with DIASTOLIC's settings."""
    version = study.version_id
    systolic = study.baseline_widget(version, "SYSTOLIC")
    diastolic = study.baseline_widget(version, "DIASTOLIC")
    pair = systolic["_measurements"] + diastolic["_measurements"]
    information = systolic["type-information"] + diastolic["type-information"]
    assert information[0] != information[1]
    widget_id = str(systolic["_id"])
    changed = study.jsonapi("PATCH", f"widget/{widget_id}", {
        "type": "widget", "id": widget_id, "attributes": {"type-information": information},
        "relationships": {"measurements": {"data": [identifier("measurement", link["id"])
                                                    for link in pair]}}})
    assert changed.status == 200, changed
    deleted = study.jsonapi("DELETE", f"measurement/{pair[0]['id']}")
    assert deleted.status == 204, deleted
    stored = study.db.widget.find_one({"_id": systolic["_id"]})
    assert [link["id"] for link in stored["_measurements"]] == [pair[1]["id"]]
    assert stored["type-information"] == [information[1]]
    shown = study.event_widgets(study.patient_token(), "BASELINE")["SYSTOLIC"]
    assert [m["id"].split("_")[0] for m in shown["measurements"]] == [pair[1]["id"]]
    assert shown["type-information"] == [information[1]]


def test_a_widgets_measurements_written_up_and_down_keep_their_type_information(study):
    """SYSTOLIC's widget written to 3, 0, 4 and 2 measurements, through the document and the
    relationship: each measurement it keeps keeps its entry, each one added gets the type
    information its own widget got from the import, the count follows, and the patient's
    widget lists them side by side; a count or type information that disagrees is refused."""
    version = study.version_id
    widget = study.baseline_widget(version, "SYSTOLIC")
    widget_id = str(widget["_id"])
    # The type information the import gave each measurement's own widget.
    default = {}
    for stored in study.db.widget.find({"_version.id": version}):
        if len(stored.get("_measurements") or []) == 1:
            default.setdefault(stored["_measurements"][0]["id"], stored["type-information"][0])
    systolic = widget["_measurements"][0]["id"]
    others = [m for m in default if m != systolic]
    token = study.patient_token()

    def links(ids):
        return [identifier("measurement", m) for m in ids]

    def document(ids):
        return study.jsonapi("PATCH", f"widget/{widget_id}", {
            "type": "widget", "id": widget_id,
            "relationships": {"measurements": {"data": links(ids)}}})

    def relationship(ids):
        return study.with_data("PATCH", f"widget/{widget_id}/relationships/_measurements",
                               links(ids))

    for write, ids in [(document, [others[0], systolic, others[1]]), (relationship, []),
                       (document, others[2:5] + [systolic]), (relationship, [systolic, others[3]])]:
        reply = write(ids)
        assert reply.status == 200, reply
        stored = study.db.widget.find_one({"_id": widget["_id"]})
        assert [link["id"] for link in stored.get("_measurements") or []] == ids
        assert (stored["type-information"] or []) == [default[m] for m in ids]
        assert stored["number-of-measurements"] == len(ids)
        shown = study.event_widgets(token, "BASELINE")["SYSTOLIC"]
        assert [m["id"].split("_")[0] for m in shown["measurements"]] == ids
        assert (shown["type-information"] or []) == [default[m] for m in ids]

    for attributes, title in [
            ({"number-of-measurements": 99},
             "'number-of-measurements' of a widget is the count of its measurements: 2"),
            ({"number-of-measurements": "many"},
             "'number-of-measurements' of a widget is the count of its measurements: 2"),
            ({"type-information": [default[systolic]]},
             "'type-information' of a widget holds one entry per measurement: 2")]:
        study.refused("PATCH", f"widget/{widget_id}",
                      {"type": "widget", "id": widget_id, "attributes": attributes}, 400, title)
    study.refused("PATCH", f"widget/{widget_id}", {
        "type": "widget", "id": widget_id, "attributes": {"number-of-measurements": 2},
        "relationships": {"measurements": {"data": links([systolic])}}}, 400,
        "'number-of-measurements' of a widget is the count of its measurements: 1")
    # A count and type information that agree with the list are taken as written.
    kept = study.jsonapi("PATCH", f"widget/{widget_id}", {
        "type": "widget", "id": widget_id,
        "attributes": {"number-of-measurements": 2, "type-information": [{"unit": "a"}, None]}})
    assert kept.status == 200, kept
    assert study.db.widget.find_one({"_id": widget["_id"]})["type-information"] == [
        {"unit": "a"}, None]


def test_a_copy_changes_no_field_of_the_study(study):
    # A description that is no text is refused by the JSON:API; an older service stored one.
    description = {"en": "Blood pressure at home", "nl": "Bloeddruk thuis"}
    study.refused("PATCH", f"study/{study.id}", {
        "type": "study", "id": study.id, "attributes": {"description": description}},
        400, "'description' of a study takes a text or null")
    study.db.study.update_one({}, {"$set": {"description": description}})
    kept = {k: v for k, v in without_fence(study.db.study.find_one()).items() if k != "_versions"}
    assert kept["description"] == description
    study.staff.new_version("copy", "Copied", study.version_id, "v2")
    assert {k: v for k, v in without_fence(study.db.study.find_one()).items()
            if k != "_versions"} == kept
    # A re-import brings the capture server's short title.
    assert study.staff.config("POST", "studies", {"data": {"study-id": flows.PROTOCOL,
                                                           "study-name": "v3"}}).status == 200
    assert study.db.study.find_one()["description"] == "Demo study: blood pressure at home"
    study.activates()


def test_one_set_of_version_rules_on_every_path(study):
    """Versions are made by the commands only; a Published version and the active one among
    others stay, whether removed through /api/config or deleted through the JSON:API;
    no version takes another's name. Removing the whole study still takes them all."""
    v1 = study.version_id

    def removed(version_id):
        return study.staff.config("DELETE", "remove",
                                  query=f"study-id={STUDY_DB}&version-id={version_id}")

    def remove_refused(version_id, status, message):
        before = study.dump()
        reply = removed(version_id)
        assert (reply.status, reply.json["error"]["message"]) == (status, message), reply
        assert study.dump() == before

    active = "the version is the study's active version"
    v2 = study.staff.new_version("copy", "Copied", v1, "v2")
    study.refused("POST", "version", {"type": "version", "attributes": {"name": "v3"}}, 409,
                  "a version is made by an import, copy or sync through /api/config")
    study.refused("PATCH", f"version/{v2}",
                  {"type": "version", "id": v2, "attributes": {"name": "v1"}}, 403,
                  "Duplicate names for versions are not allowed")
    study.refused("DELETE", f"version/{v1}", None, 409, active)
    remove_refused(v1, 409, active)

    study.db.version.update_one({"_id": ObjectId(v2)}, {"$set": {"state": "Published"}})
    published = f"Failed to delete: '{STUDY_DB}'; state is 'Published'."
    study.refused("DELETE", f"version/{v2}", None, 403, published)
    remove_refused(v2, 403, published)
    assert set(study.listed()) == study.stored_versions() == {v1, v2}
    study.activates()

    reply = removed("all")
    assert reply.status == 200, reply
    assert STUDY_DB not in study.system.db.list_database_names()


def test_a_missing_version_is_answered_before_the_design_is_read(study):
    """A sync of a version id the study does not hold asks the capture server only what a copy
    of it asks (the authorization), not for the design."""
    fake = study.system.fake
    unknown = str(ObjectId())
    asked = {}
    for command in ("copy", "sync"):
        before = len(fake.requests())
        reply = study.staff.config(
            "GET", command, query=f"study-id={STUDY_DB}&version-id={unknown}&to=v2")
        assert (reply.status, reply.json["error"]["message"]) == (
            404, f"Failed to load version '{unknown}'"), reply
        asked[command] = [r["parameter"].get("name") for r in fake.requests()[before:]]
    assert asked["sync"] == asked["copy"] and asked["sync"]
    assert study.stored_versions() == {study.version_id}


def test_the_studys_only_version_is_removed_with_its_database(study):
    # It is the study's active version.
    assert study.db.study.find_one()["_active-version"]["id"] == study.version_id
    reply = study.staff.config("DELETE", "remove",
                               query=f"study-id={STUDY_DB}&version-id={study.version_id}")
    assert (reply.status, reply.json["success"]["message"]) == (
        200, f"remove '{STUDY_DB}.{study.version_id}'"), reply
    assert STUDY_DB not in study.system.db.list_database_names()
    assert study.system.audit()[-2]["what"] == f"ERASED: study '{STUDY_DB}'"


def test_measurements_of_one_widget_deleted_at_once_leave_neither_listed(study):
    """A widget of three measurements, each with its type information: two deleted at once
    leave the third with its own settings, and the widget counts one."""
    event = study.item("scheduled-event", study.version_id, "BASELINE")
    widgets = [study.db.widget.find_one({"_id": ObjectId(link["id"])})
               for link in event["_widgets"][:3]]
    links = [w["_measurements"][0] for w in widgets]
    information = [w["type-information"][0] for w in widgets]
    widget_id = str(widgets[0]["_id"])
    changed = study.jsonapi("PATCH", f"widget/{widget_id}", {
        "type": "widget", "id": widget_id, "attributes": {"type-information": information},
        "relationships": {"measurements": {"data": [identifier("measurement", link["id"])
                                                    for link in links]}}})
    assert changed.status == 200, changed

    start = threading.Barrier(2)
    replies = {}

    def deleted(link):
        start.wait()
        replies[link["id"]] = study.jsonapi("DELETE", f"measurement/{link['id']}")

    threads = [threading.Thread(target=deleted, args=(link,)) for link in links[:2]]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert [r.status for r in replies.values()] == [204, 204], replies
    stored = study.db.widget.find_one({"_id": widgets[0]["_id"]})
    assert [link["id"] for link in stored["_measurements"]] == [links[2]["id"]]
    assert stored["type-information"] == [information[2]]
    assert stored["number-of-measurements"] == 1


def test_deleting_an_element_or_a_schedule_takes_its_events_from_the_patient(study):
    """DEMO-1-0001 is served BASELINE and BASELINE-EVENING of the baseline element and the two
    events of week 1: deleting the element takes the first two, deleting the schedule the
    others; the widgets, measurements and the patient's templates stay."""
    version = study.version_id
    patient = flows.Patient(study.system)
    patient.activate(version)

    def served():
        return [e["name"] for e in patient.get("scheduled-events")]

    assert served() == ["BASELINE", "BASELINE-EVENING", "WEEK-1-PREP", "WEEK-1"]
    templates = patient.get("unscheduled-event-templates")
    baseline = next(e for e in patient.get("scheduled-events") if e["name"] == "BASELINE")
    kept = {name: len(list(study.db[name].find())) for name in ("widget", "measurement")}
    event_id = str(study.item("scheduled-event", version, "BASELINE")["_id"])
    element = study.db.element.find_one({"_scheduled-events.id": event_id})

    deleted = study.jsonapi("DELETE", f"element/{element['_id']}")
    assert deleted.status == 204, deleted
    assert served() == ["WEEK-1-PREP", "WEEK-1"]
    assert patient.call("GET", f"scheduled-events/{baseline['id']}/widgets").status == 404
    assert list(study.db["scheduled-event"].find(
        {"name": {"$in": ["BASELINE", "BASELINE-EVENING"]}})) == []

    schedule = study.db.schedule.find_one({"name": "BP-HOME"})
    deleted = study.jsonapi("DELETE", f"schedule/{schedule['_id']}")
    assert deleted.status == 204, deleted
    assert served() == []
    assert patient.get("unscheduled-event-templates") == templates
    assert {name: len(list(study.db[name].find())) for name in kept} == kept
    assert [s["name"] for s in study.db.schedule.find()] == ["FOLLOW-UP"]


def patient_view(study, token):
    """What the patient app is served: the open events with their widgets, and the templates
    of the unscheduled events."""
    client = study.system.client

    def get(route):
        reply = client.request("GET", "/api/patient/" + route, token=token)
        assert reply.status == 200, reply
        return reply.json

    events = get("scheduled-events")
    return {"events": events,
            "widgets": {e["name"]: get(f"scheduled-events/{e['id']}/widgets") for e in events},
            "templates": get("unscheduled-event-templates")}


def named(study, collection, name):
    """The id of the version's item of that name (None: any of the collection)."""
    if name is None:
        return str(study.db[collection].find_one({"_version.id": study.version_id})["_id"])
    return str(study.item(collection, study.version_id, name)["_id"])


RANGE = "an integer from 0 to 4294967295"
# (collection, the item's name, attribute, a value the data model cannot read as written, what
# the attribute takes): another type, a text it cannot parse, an integer out of its range.
UNREADABLE = [
    ("scheduled-event", "BASELINE", "edc-information", "x", "an object or null"),
    ("scheduled-event", "BASELINE", "enabled", "yes", "a boolean"),
    ("unscheduled-event", "HEADACHE", "enabled", "yes", "a boolean"),
    ("scheduled-event", "BASELINE", "window", "x", "an object or null"),
    ("scheduled-event", "BASELINE", "notification", "x", "an object or null"),
    ("scheduled-event", "BASELINE", "condition", "x", "an object or null"),
    ("scheduled-event", "BASELINE", "execution-time", "abc", "an integer"),
    ("scheduled-event", "BASELINE", "execution-time", 2147483648, "an integer"),
    ("scheduled-event", "BASELINE", "number", None, RANGE),
    ("scheduled-event", "BASELINE", "number", -1, RANGE),
    ("scheduled-event", "BASELINE", "number", 4294967296, RANGE),
    ("scheduled-event", "BASELINE", "sequence", -5, RANGE),
    ("scheduled-event", "BASELINE", "sequence", 99999999999, RANGE),
    ("unscheduled-event", "HEADACHE", "branch", "zz", "a hexadecimal text"),
    ("scheduled-event", "BASELINE", "branch", "0x100000000", "a hexadecimal text"),
    ("widget", "SEVERITY", "branch", "", "a hexadecimal text"),
    ("widget", "SEVERITY", "sequence", "1", RANGE),
    ("widget", "SEVERITY", "type-information", "x", "a list or null"),
    ("widget", "SEVERITY", "app-information", 5, "an object or null"),
    ("measurement", "SEVERITY", "type-information", [], "an object or null"),
    ("version", "v1", "name", 5, "a text or null"),
    ("version", "v1", "state", None, "a text"),
    ("element", None, "number", "1", RANGE),
]


def article(collection):
    return ("an " if collection[0] in "aeiou" else "a ") + collection


def test_attributes_the_data_model_reads_keep_their_type_form_and_range(study):
    token = study.patient_token()
    served = patient_view(study, token)
    assert served["events"] and served["templates"]
    for collection, name, attribute, value, takes in UNREADABLE:
        item_id = (study.version_id if collection == "version"
                   else named(study, collection, name))
        study.refused("PATCH", f"{collection}/{item_id}",
                      {"type": collection, "id": item_id, "attributes": {attribute: value}},
                      400, f"'{attribute}' of {article(collection)} takes {takes}")
    # A create is held to the same rules, and stores nothing.
    for attributes, refusal in (({"sequence": "1"}, f"'sequence' of a widget takes {RANGE}"),
                                ({"branch": "zz"}, "'branch' of a widget takes a hexadecimal "
                                                   "text")):
        study.refused("POST", "widget", {
            "type": "widget", "attributes": dict(attributes, name="NEW"),
            "relationships": {"versions": {"data": identifier("version", study.version_id)}}},
            400, refusal)
    assert patient_view(study, token) == served


def test_a_null_name_or_description_is_stored_and_recorded_as_removed(study):
    token = study.patient_token()
    for collection, name in (("measurement", "SEVERITY"), ("widget", "SEVERITY")):
        item = study.item(collection, study.version_id, name)
        item_id = str(item["_id"])
        reply = study.jsonapi("PATCH", f"{collection}/{item_id}", {
            "type": collection, "id": item_id,
            "attributes": {"name": None, "description": None}})
        assert reply.status == 200, reply
        stored = study.db[collection].find_one({"_id": item["_id"]})
        assert (stored["name"], stored["description"]) == (None, None)
        assert study.staff.item_entries(item_id)[-2:] == [
            f"REMOVE: attribute '{collection}.{attribute}', old value: '{item[attribute]}'."
            for attribute in ("description", "name")]
    # The patients are served the items with empty texts.
    assert patient_view(study, token)["events"]


def test_a_document_of_a_version_is_created_in_it(study):
    study.refused("POST", "widget", {"type": "widget", "attributes": {"name": "LOOSE"}}, 400,
                  "'versions' is missing: a widget is created in the version it belongs to")
    study.refused("POST", "measurement", {
        "type": "measurement", "attributes": {"name": "LOOSE"},
        "relationships": {"versions": {"data": None}}}, 400,
        "'versions' is missing: a measurement is created in the version it belongs to")


def stored_values(study):
    """Every stored document of the study database by collection and id (integers compare by
    value whatever their width)."""
    return {name: {str(d["_id"]): without_fence(d) for d in study.db[name].find()}
            for name in study.db.list_collection_names()}


def test_a_study_written_back_as_it_was_read_changes_nothing(study):
    """Each resource of every collection PATCHed back as the collection's read renders it, and
    with each relationship's linkage as the relationship's own read renders it, in the
    resource and to the relationship."""
    token = study.patient_token()
    served = patient_view(study, token)
    before = stored_values(study)
    written = 0
    for collection in ("study", "version", "schedule", "element", "scheduled-event",
                       "unscheduled-event", "measurement", "widget"):
        read = study.jsonapi("GET", collection)
        assert read.status == 200, read
        for resource in read.json["data"]:
            path = f"{collection}/{resource['id']}"
            back = study.jsonapi("PATCH", path, resource)
            assert back.status == 200, back
            for relation in resource["relationships"]:
                linkage = study.jsonapi("GET", f"{path}/relationships/_{relation}")
                assert linkage.status == 200, linkage
                back = study.jsonapi("PATCH", path, {
                    "type": collection, "id": resource["id"],
                    "relationships": {relation: {"data": linkage.json["data"]}}})
                assert back.status == 200, (relation, back)
                back = study.with_data("PATCH", f"{path}/relationships/_{relation}",
                                       linkage.json["data"])
                assert back.status == 200, (relation, back)
                written += 1
    assert written > 100
    assert stored_values(study) == before
    assert patient_view(study, token) == served


def test_a_null_active_version_changes_nothing(study):
    before = stored_values(study)
    for path, body in ((f"study/{study.id}", {
            "type": "study", "id": study.id,
            "relationships": {"active-version": {"data": None}}}),
            (f"study/{study.id}/_active-version", None)):
        reply = study.with_data("PATCH", path, body)
        assert reply.status == 200, reply
    assert stored_values(study) == before
    assert study.system.audit()[-1]["what"].startswith("SUCCES: 'PATCH ")
    study.activates()


@pytest.mark.parametrize("collection, name, field", [
    ("widget", "SYSTOLIC", "_measurements"), ("scheduled-event", "BASELINE", "_widgets")])
def test_a_list_the_data_model_cannot_read_is_answered_alike_by_every_patient_route(
        study, collection, name, field):
    """A link list that holds an entry that is no link (written in MongoDB): the patient's list
    of events and the event's widgets read the item alike."""
    token = study.patient_token()
    client = study.system.client
    events = client.request("GET", "/api/patient/scheduled-events", token=token)
    event = next(e for e in events.json if e["name"] == "BASELINE")
    item = (study.baseline_widget(study.version_id, name) if collection == "widget"
            else study.item(collection, study.version_id, name))
    study.db[collection].update_one({"_id": item["_id"]}, {"$push": {field: 5}})
    replies = [client.request("GET", route, token=token) for route in (
        "/api/patient/scheduled-events", f"/api/patient/scheduled-events/{event['id']}/widgets")]
    assert [r.status for r in replies] == [500, 500], replies
    assert replies[0].json == replies[1].json
