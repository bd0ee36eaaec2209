"""Two instances of the service on one MongoDB, as a deployment behind one site address runs
them: the writes to a study go one after the other across both (the study's lease in MongoDB),
whichever instance each request reaches.

Each race sends its two requests at once, one to each instance, for a few rounds; afterwards
every version the study lists has all its documents, the active version is listed and stored,
and the version list reads. One instance is killed while it holds the study's lease: the other
takes the study over once the lease has expired, and erases what the killed command left."""

import http.client
import threading

import pytest
from bson import ObjectId

import flows
from conftest import AUDIT_DB, STAFF_USER, STUDY_DB, module_system, wait_until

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


def test_a_removal_of_the_study_racing_an_import(staff):
    first, other, v1 = staff
    system = first.system
    measurements = len(flows.version_items(system.study(), "measurement", v1))
    for round_ in range(ROUNDS):
        if system.study().study.find_one() is None:
            assert importing(first, f"base-{round_}")().status == 200
        removal, imported = at_once(removing(first, "all"), importing(other, f"r{round_}"))
        assert removal.status == 200, removal
        # 503: the study was removed while the import read the capture server.
        assert imported.status in (200, 503), imported
        listed = check_study(system, first, measurements)
        # Either the import came first and went with the study, or it came after the removal.
        made = [imported.json["success"]["version-id"]] if imported.status == 200 else []
        assert listed in ([], made)
        assert ids(system.study().version.find()) == listed


def test_a_change_of_the_active_version_racing_its_removal(staff):
    first, other, v1 = staff
    system = first.system
    measurements = len(flows.version_items(system.study(), "measurement", v1))
    study_id = str(system.study().study.find_one()["_id"])
    for round_ in range(ROUNDS):
        made = first.new_version("copy", "Copied", v1, f"a{round_}")
        change, removal = at_once(activating(first, study_id, made), removing(other, made))
        # One of them comes first and succeeds; the other is refused: a removal of the active
        # version (409), a change to a version that is gone (404) or no longer listed (409).
        assert change.status in (200, 404, 409), change
        assert removal.status in (200, 409), removal
        assert [change.status, removal.status].count(200) == 1, (change, removal)
        check_study(system, first, measurements)
        first.activate_version(v1)
        if removal.status != 200:
            first.remove_version(made, f"a{round_}")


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
    service.start(env={"SSL_CERT_FILE": system.tls["ca_cert"]})
