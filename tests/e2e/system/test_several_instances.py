"""Two instances of the service on one MongoDB, as a deployment behind one site address runs
them: the writes to a study go one after the other across both (the study's lease in MongoDB),
whichever instance each request reaches.

Each race sends its two requests at once, one to each instance, for a few rounds; afterwards
every version the study lists has all its documents, the active version is listed and stored,
the version list reads, and a patient activates and is served the events. One instance is
killed while it holds the study's lease: the other takes the study over once the lease has
expired, and erases what the killed command left."""

import http.client
import threading

import pytest
from bson import ObjectId

import flows
from conftest import AUDIT_DB, STAFF_USER, STUDY_DB, Client, module_system, wait_until
from service_process import Service

ROUNDS = 3
DUPLICATE = "Duplicate names for versions are not allowed"
# A short lease, so that the killed instance's lease expires soon; a wait for the study longer
# than the lease, so that the other instance's request outlasts it.
SETTINGS = {"config-connector.token-key": "several-instances-token-key-0123456789abcdef",
            "db.study-lease-time": "3", "db.study-lock-wait": "120"}


@pytest.fixture(scope="module")
def system(tmp_path_factory):
    yield from module_system(tmp_path_factory, settings=SETTINGS)


@pytest.fixture(scope="module")
def second(system):
    service, client = system.another_service("service-2")
    yield service, client
    if service.process is not None:
        assert service.stop() == 0


@pytest.fixture
def staff(fresh, second):
    """The study team on each instance, the demo study imported as v1 and active."""
    first = flows.Staff(fresh)
    other = flows.Staff(fresh)
    other.client = second[1]
    v1 = flows.prepare_study(first)
    other.login()
    return first, other, v1


def at_once(*calls):
    """Runs the calls on threads of their own, released together; their replies in order."""
    replies = [None] * len(calls)
    start = threading.Barrier(len(calls))

    def run(index, call):
        start.wait()
        replies[index] = call()

    threads = [threading.Thread(target=run, args=(i, call)) for i, call in enumerate(calls)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return replies


def importing(staff, name):
    return lambda: staff.config("POST", "studies",
                                {"data": {"study-id": flows.PROTOCOL, "study-name": name}})


def new_version(staff, command, version_id, name):
    return lambda: staff.config("GET", command,
                                query=f"study-id={STUDY_DB}&version-id={version_id}&to={name}")


def removing(staff, version_id):
    return lambda: staff.config("DELETE", "remove",
                                query=f"study-id={STUDY_DB}&version-id={version_id}")


def deleting(staff, collection, item_id):
    return lambda: staff.jsonapi("DELETE", f"{STUDY_DB}/{collection}/{item_id}")


def activating(staff, study_id, version_id):
    return lambda: staff.jsonapi("PATCH", f"{STUDY_DB}/study/{study_id}/_active-version",
                                 {"type": "version", "id": version_id})


def ids(documents):
    return [str(d["_id"]) for d in documents]


def check_study(system, staff, measurements):
    """Every listed version has its version document and all its measurements, the names are
    one each, the active version is listed and stored, and the version list reads."""
    db = system.study()
    study = db.study.find_one()
    if study is None:
        return []
    listed = [link["id"] for link in study["_versions"]]
    names = []
    for version_id in listed:
        version = db.version.find_one({"_id": ObjectId(version_id)})
        assert version is not None, version_id
        assert "_storing" not in version, version
        names.append(version["name"])
        assert len(flows.version_items(db, "measurement", version_id)) == measurements
    assert len(set(names)) == len(names), names
    active = study.get("_active-version")
    if active:
        assert active["id"] in listed
    reply = staff.jsonapi("GET", f"{STUDY_DB}/study/{study['_id']}/_versions")
    assert reply.status == 200, reply
    assert sorted(item["id"] for item in reply.json["data"]) == sorted(listed)
    return listed


def a_patient_lists_events(system, version_id):
    """The demo patient activates on the study's active version and is served its events."""
    patient = flows.Patient(system)
    patient.activate(version_id)
    patient.scheduled_events()


def test_the_same_new_name_on_both_instances_is_made_once(staff):
    first, other, v1 = staff
    system = first.system
    measurements = len(flows.version_items(system.study(), "measurement", v1))
    for round_ in range(ROUNDS):
        for kind, make in (("import", lambda s, n: importing(s, n)),
                           ("copy", lambda s, n: new_version(s, "copy", v1, n)),
                           ("sync", lambda s, n: new_version(s, "sync", v1, n))):
            name = f"{kind}-{round_}"
            replies = at_once(make(first, name), make(other, name))
            statuses = sorted(reply.status for reply in replies)
            assert statuses[0] == 200 and statuses[1] in (403, 503), replies
            refused = max(replies, key=lambda reply: reply.status)
            if refused.status == 403:
                assert refused.json == {"error": {"message": DUPLICATE}}
            else:
                assert refused.headers["retry-after"] == "120"
            listed = check_study(system, first, measurements)
            names = [system.study().version.find_one({"_id": ObjectId(i)})["name"]
                     for i in listed]
            assert names.count(name) == 1
            assert len(list(system.study().version.find({"name": name}))) == 1
            a_patient_lists_events(system, v1)


def test_a_removal_of_the_study_racing_an_import(staff):
    first, other, v1 = staff
    system = first.system
    measurements = len(flows.version_items(system.study(), "measurement", v1))
    for round_ in range(ROUNDS):
        removal, imported = at_once(removing(first, "all"), importing(other, f"r{round_}"))
        assert removal.status == 200, removal
        # 503: the study was removed while the import read the capture server.
        assert imported.status in (200, 503), imported
        listed = check_study(system, first, measurements)
        # Either the import came first and went with the study, or it came after the removal.
        made = [imported.json["success"]["version-id"]] if imported.status == 200 else []
        assert listed in ([], made)
        assert ids(system.study().version.find()) == listed
        # The study team starts again: the demo study as v1, active, with its events enabled.
        if listed:
            assert removing(first, "all")().status == 200
        v1 = flows.prepare_study(first)
        a_patient_lists_events(system, v1)


def test_a_change_of_the_active_version_racing_its_removal(staff):
    first, other, v1 = staff
    system = first.system
    measurements = len(flows.version_items(system.study(), "measurement", v1))
    study_id = str(system.study().study.find_one()["_id"])
    # Through /api/config and through the JSON:API, each with its own answer of success.
    removals = (("remove", removing, 200),
                ("delete", lambda member, version_id: deleting(member, "version", version_id), 204))
    for round_ in range(ROUNDS):
        for kind, remove, removed in removals:
            name = f"{kind}-{round_}"
            made = first.new_version("copy", "Copied", v1, name)
            change, removal = at_once(activating(first, study_id, made), remove(other, made))
            # One of them comes first and succeeds; the other is refused: a removal of the
            # active version (409), a change to a version that is gone (404) or no longer
            # listed (409).
            assert change.status in (200, 404, 409), change
            assert removal.status in (removed, 409), removal
            assert [change.status == 200, removal.status == removed].count(True) == 1, (
                change, removal)
            check_study(system, first, measurements)
            active = system.study().study.find_one()["_active-version"]["id"]
            assert active == (made if change.status == 200 else v1), (change, removal)
            first.activate_version(v1)
            if removal.status != removed:
                first.remove_version(made, name)
            a_patient_lists_events(system, v1)


def test_a_remove_racing_a_delete_of_one_version_records_one_erasure(staff):
    """A remove on one instance and a JSON:API DELETE of the same version on the other: the
    version goes once, and the audit log records its erasure once, by the request that erased
    it; the one that found it gone records none."""
    first, other, v1 = staff
    system = first.system
    measurements = len(flows.version_items(system.study(), "measurement", v1))
    for round_ in range(ROUNDS):
        for remover, deleter in ((first, other), (other, first)):
            made = first.new_version("copy", "Copied", v1, f"race-{round_}-{remover is first}")
            removal, deletion = at_once(removing(remover, made), deleting(deleter, "version", made))
            assert removal.status in (200, 404), removal
            assert deletion.status == 204, deletion
            erased = [r["who"] for r in system.audit()
                      if r["what"] == f"ERASED: version '{made}' of '{STUDY_DB}'"]
            assert erased == [STAFF_USER], (removal, deletion, erased)
            assert system.study().version.find_one({"_id": ObjectId(made)}) is None
            check_study(system, first, measurements)
    a_patient_lists_events(system, v1)


def test_two_deletes_of_measurements_of_one_widget_leave_neither_listed(staff):
    """Each round a widget of an event lists that event's first three measurements, each with
    its type information; two of them deleted at once, one on each instance, leave the widget
    listing the third with its own settings, and counting what it lists."""
    first, other, v1 = staff
    system = first.system
    db = system.study()
    events = [e for e in flows.version_items(db, "scheduled-event", v1) if len(e["_widgets"]) >= 3]
    assert len(events) >= ROUNDS
    for event in events[:ROUNDS]:
        widgets = [db.widget.find_one({"_id": ObjectId(link["id"])})
                   for link in event["_widgets"][:3]]
        links = [w["_measurements"][0]["id"] for w in widgets]
        information = [w["type-information"][0] for w in widgets]
        widget_id = str(widgets[0]["_id"])
        changed = first.jsonapi("PATCH", f"{STUDY_DB}/widget/{widget_id}", {
            "type": "widget", "id": widget_id, "attributes": {"type-information": information},
            "relationships": {"measurements": {"data": [{"type": "measurement", "id": link}
                                                        for link in links]}}})
        assert changed.status == 200, changed
        replies = at_once(deleting(first, "measurement", links[0]),
                          deleting(other, "measurement", links[1]))
        # A delete that kept losing the race for the widget's lists is refused (409).
        assert sorted(reply.status for reply in replies) in ([204, 204], [204, 409]), replies
        deleted = [link for link, reply in zip(links, replies) if reply.status == 204]
        kept = [position for position, link in enumerate(links) if link not in deleted]
        assert all(db.measurement.find_one({"_id": ObjectId(link)}) is None for link in deleted)
        stored = db.widget.find_one({"_id": widgets[0]["_id"]})
        assert [link["id"] for link in stored["_measurements"]] == [links[p] for p in kept]
        assert stored["type-information"] == [information[p] for p in kept]
        assert stored["number-of-measurements"] == len(kept)
        check_study(system, first, len(flows.version_items(db, "measurement", v1)))
        a_patient_lists_events(system, v1)


def test_a_write_of_the_study_does_not_wait_for_an_import_reading_the_capture_server(staff):
    first, other, v1 = staff
    system = first.system
    system.fake.faults({"match": {"script": "dtp", "name": "study-schedule"}, "hold": "import"})
    replies = []
    importer = threading.Thread(target=lambda: replies.append(importing(first, "held")()))
    importer.start()
    try:
        assert wait_until(lambda: system.fake.held().get("import"))
        widget = flows.version_items(system.study(), "widget", v1)[0]
        widget_id = str(widget["_id"])
        for staff_member in (first, other):
            reply = staff_member.jsonapi("PATCH", f"{STUDY_DB}/widget/{widget_id}", {
                "type": "widget", "id": widget_id, "attributes": {"name": "renamed"}})
            assert reply.status == 200, reply
        # The import is still held at the capture server: the writes did not wait for it.
        assert system.fake.held().get("import")
    finally:
        system.fake.release("import")
        importer.join()
    assert replies[0].status == 200, replies
    a_patient_lists_events(system, v1)


def test_a_killed_instance_s_lease_is_taken_over_and_its_leftovers_erased(staff, second):
    first, other, v1 = staff
    system = first.system
    service, _ = second
    db = system.study()
    # The killed import holds its study's lease while its store is under way: the inserts of
    # the lease and the version document pass, the measurements' is applied and held back.
    system.db.admin.command({"standinDelay": "insert", "ms": 600000, "after": 2})

    def cut_short():
        try:
            importing(other, "v2")()
        except (OSError, http.client.HTTPException):
            pass  # the instance is gone before its reply

    killed = threading.Thread(target=cut_short, daemon=True)
    killed.start()
    assert wait_until(lambda: any(flows.version_items(db, "measurement", i)
                                  for i in ids(db.version.find({"name": "v2"}))))
    lease = system.db[AUDIT_DB]["study-lease"].find_one({"_id": STUDY_DB})
    assert service.stop(sig=9) == -9
    killed.join(timeout=60)
    assert not killed.is_alive()
    left = ids(db.version.find({"name": "v2"}))
    assert len(left) == 1

    reply = importing(first, "v2")()
    assert reply.status == 200, reply
    v2 = reply.json["success"]["version-id"]
    assert ids(db.version.find({"name": "v2"})) == [v2]
    for collection in db.list_collection_names():
        assert not list(db[collection].find({"$or": [{"_version.id": left[0]},
                                                     {"_link.id": left[0]}]})), collection
    assert check_study(system, first, len(flows.version_items(db, "measurement", v1))) == [v1, v2]
    assert any(text.startswith(f"Took over the lease of '{STUDY_DB}' from '{lease['owner']}'")
               for text in system.service.log_texts("StudyDatabaseLease"))
    assert [r["who"] for r in system.audit()
            if r["what"] == f"ERASED: version '{left[0]}' of '{STUDY_DB}'" and
            r["info"].startswith("the unfinished version 'v2', stored in part")] == [STAFF_USER]
    a_patient_lists_events(system, v1)
    service.start(env={"SSL_CERT_FILE": system.tls["ca_cert"]})


def test_an_instance_that_keeps_its_leases_elsewhere_is_told_so_and_writes_no_study(
        system, staff):
    first = staff[0]
    # The first instance's import leased the study in the audit log's database.
    other_home = Service(system.root / "service-other-home",
                         dict(system.settings, **{"audit-log.database-name": "AUDIT2"}))
    other_home.start(env={"SSL_CERT_FILE": system.tls["ca_cert"]})
    try:
        warning = (f"Study leases are kept in the database '{AUDIT_DB}' too, where this instance "
                   "keeps them in 'AUDIT2' (audit-log.database-name): ")
        assert other_home.wait_for_log(lambda text: text.startswith(warning))
        # It writes no study, naming both settings; the first instance goes on.
        elsewhere = flows.Staff(system)
        elsewhere.client = Client(other_home.port, system.tls["ca_cert"])
        elsewhere.login()
        refused = importing(elsewhere, "v2")()
        assert refused.status == 503, refused
        assert ("this instance keeps its study leases in 'AUDIT2', another in "
                f"'{AUDIT_DB}' (audit-log.database-name)") in refused.body.decode(), refused
        assert importing(first, "v2")().status == 200
    finally:
        assert other_home.stop() == 0


# A cascade killed at several moments: the schedule "sch.bp" (two elements with two events
# each) and the element "sce.bp.base" (two events), each held at the reply of its n-th delete
# command (the command applied), while the tree's deletions, the deletion of the events, of the
# elements, the pull of the links and the requested document's own steps are under way.
CUTS = [("schedule", "sch.bp", after) for after in (5, 18, 27, 28, 32, 47)] + \
       [("element", "sce.bp.base", after) for after in (9, 18, 19, 25, 37)]


def subtree(db, collection, item):
    """The ids of the item and of what its deletion takes, by collection."""
    taken = {collection: [str(item["_id"])], "element": [], "scheduled-event": []}
    elements = [item] if collection == "element" else [
        db.element.find_one({"_id": ObjectId(link["id"])}) for link in item["_elements"]]
    if collection == "schedule":
        taken["element"] = [str(element["_id"]) for element in elements]
    for element in elements:
        taken["scheduled-event"] += [link["id"] for link in element["_scheduled-events"]]
    return taken


@pytest.mark.parametrize("collection, record, after", CUTS,
                         ids=[f"{c}-after-{a}-deletes" for c, _, a in CUTS])
def test_a_cascade_killed_at_any_moment_is_finished_by_its_repeat_on_the_other_instance(
        staff, second, collection, record, after):
    first, other, v1 = staff
    system = first.system
    service, _ = second
    db = system.study()
    item = db[collection].find_one({"_version.id": v1, "edc-information.id": record})
    taken = subtree(db, collection, item)
    every = [i for ids in taken.values() for i in ids]
    patient = flows.Patient(system)
    patient.activate(v1)
    served = [e["id"].split("_")[0] for e in patient.get("scheduled-events")]
    assert set(taken["scheduled-event"]) & set(served)
    path = f"{STUDY_DB}/{collection}/{item['_id']}"

    system.db.admin.command("standinCommandLog", 1)  # from here on
    system.db.admin.command({"standinDelay": "delete", "ms": 600000, "after": after})
    deletes = []

    def reached():
        deletes.extend(c for c in system.db.admin.command("standinCommandLog", 1)["commands"]
                       if c["command"] == "delete" and c.get("collection") != "study-lease")
        return len(deletes) > after

    def cut_short():
        try:
            other.jsonapi("DELETE", path)
        except (OSError, http.client.HTTPException):
            pass  # the instance is gone before its reply

    killed = threading.Thread(target=cut_short, daemon=True)
    killed.start()
    try:
        assert wait_until(reached), deletes
        assert service.stop(sig=9) == -9
        killed.join(timeout=60)
        assert not killed.is_alive()
    finally:
        service.start(env={"SSL_CERT_FILE": system.tls["ca_cert"]})

    # The repeat on the other instance, once the killed one's lease has expired.
    reply = first.jsonapi("DELETE", path)
    assert reply.status == 204, reply
    for name, ids in taken.items():
        assert not list(db[name].find({"_id": {"$in": [ObjectId(i) for i in ids]}})), name
    for name in db.list_collection_names():
        for field in ("_schedules", "_elements", "_scheduled-events", "_reference-point",
                      "_link"):
            assert not list(db[name].find({f"{field}.id": {"$in": every}})), (name, field)
    after_cut = [e["id"].split("_")[0] for e in patient.get("scheduled-events")]
    assert after_cut == [e for e in served if e not in taken["scheduled-event"]]
    # Each document taken along has its record; the study's other events are served as before.
    recorded = {r["what"] for r in system.audit() if r["what"].startswith("SUCCES: 'DELETE")}
    for name in ("element", "scheduled-event"):
        for i in taken[name]:
            assert f"SUCCES: 'DELETE /api/config/studies/{STUDY_DB}/{name}/{i}'" in recorded, i
    check_study(system, first, len(flows.version_items(db, "measurement", v1)))
