"""The work of the study team and of a patient, step by step, each step checked in its replies,
in what MongoDB and the capture-server fake hold afterwards, and in the audit log.

Used by the flow tests and by the test that looks for credentials after both flows.
"""

import re
import urllib.parse

from bson import ObjectId

from conftest import (JSONAPI, PATIENT_ID, PATIENT_NEW_PASSWORD, PATIENT_PASSWORD,
                      STAFF_PASSWORD, STAFF_USER, STUDY_DB, base64_text)

PROTOCOL = "DEMO-1"
PHONE = "+31612345678"
# A data type the import does not know: such a measurement is skipped.
UNSUPPORTED_TYPES = {"drawing"}
PNG = b"\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0\x1f\x15\xc4\x89"
RESTING_PULSE = {"id": "scm.rest-pulse", "fields": {
    "codelist-values": "", "confirm-above": "?", "confirm-below": "?", "data-type": "integer",
    "descrp": "Pulse at rest", "input-format": "999", "name": "RESTING-PULSE", "refuse-above": "200",
    "refuse-below": "30", "unit": "bpm"}}


def quoted(text):
    return urllib.parse.quote(text, safe="")


def design_of(fixture):
    """(timepoints, event definitions, measurements) of the demo protocol's design; every
    measurement the import takes gets a default widget."""
    design = fixture["designs"][PROTOCOL]
    timepoints, measurements = [], []
    for schedule in design["study-schedule"]:
        for element in schedule["schedule-element"]:
            for timepoint in element["scheduled-timepoint"]:
                timepoints.append(timepoint)
                measurements += timepoint["scheduled-measurement"]
    events = design["EventDefinition"]
    for event in events:
        measurements += event["EventMeasurement"]
    measurements = [m for m in measurements if m["fields"]["data-type"] not in UNSUPPORTED_TYPES]
    return timepoints, events, measurements


def version_items(db, collection, version_id):
    return list(db[collection].find({"_version.id": version_id}))


class Staff:
    """The study team at the web front end: "/api/config" and "/api/config/studies".

    Every request that is no GET is noted in `audited`, as the request-level audit record it
    must leave: (who, what)."""

    def __init__(self, system):
        self.system = system
        self.client = system.client
        self.token = None
        self.audited = []
        self.earlier_records = len(system.audit())

    # --- requests

    def config(self, method, command, body=None, query=None, token=True):
        path = "/api/config/" + command + (("?" + query) if query else "")
        reply = self.client.request(method, path, body, self.token if token else None)
        if method != "GET":
            outcome = "SUCCES" if reply.status == 200 else "ERROR"
            self.audited.append((STAFF_USER if token and self.token else "",
                                 f"{outcome}: '{method} {path}'"))
        return reply

    def jsonapi(self, method, path, data=None):
        reply = self.client.jsonapi(method, path, self.token, data)
        if method != "GET":
            outcome = "SUCCES" if reply.status in (200, 201, 204) else "ERROR"
            self.audited.append((STAFF_USER,
                                 f"{outcome}: '{method} /api/config/studies/{path}'"))
        return reply

    def read(self, path):
        reply = self.jsonapi("GET", path)
        assert reply.status == 200, reply
        assert reply.headers["content-type"].startswith(JSONAPI)
        return reply.json["data"]

    def check_audit(self):
        """The request-level audit records since this object was made are exactly the ones
        noted, in order."""
        records = self.system.audit()[self.earlier_records:]
        assert [(r["who"], r["what"]) for r in records] == self.audited
        assert not [r for r in records if STAFF_PASSWORD in r["info"]]

    def erased(self, what):
        """Notes the record of an erasure, which comes before its request's own: `what` is
        "version '<id>'" or "study"."""
        erased = f"ERASED: {what} of '{STUDY_DB}'" if what != "study" else \
            f"ERASED: study '{STUDY_DB}'"
        self.audited.insert(len(self.audited) - 1, (STAFF_USER, erased))

    # --- steps

    def login(self):
        reply = self.config("POST", "session",
                            {"data": {"username": STAFF_USER, "password": STAFF_PASSWORD}},
                            token=False)
        assert reply.status == 200, reply
        assert reply.headers["content-type"] == "text/json"
        success = reply.json["success"]
        assert (success["status"], success["username"], success["timeout"]) == (
            "success", STAFF_USER, 30)
        assert re.fullmatch(r"session-id=S\d+;username=designer;sig=[0-9a-f]{64};",
                            success["session-id"])
        self.token = success["session-id"]
        last = self.system.audit()[-1]
        assert last["who"] == "" and STAFF_USER in last["info"]
        return self.token

    def import_study(self, name="v1"):
        """Imports the demo protocol, not stored yet, as version `name`; checks what is
        stored."""
        reply = self.config("POST", "studies", {"data": {"study-id": PROTOCOL,
                                                         "study-name": name}})
        assert reply.status == 200, reply
        success = reply.json["success"]
        version_id = success["version-id"]
        assert success == {"message": f"Imported '{PROTOCOL}.{version_id}'",
                           "status": "success", "study-id": STUDY_DB, "version-id": version_id}
        db = self.system.study()
        study = db.study.find_one()
        assert study["name"] == PROTOCOL and study["study"] == STUDY_DB
        assert [link["id"] for link in study["_versions"]] == [version_id]
        version = db.version.find_one({"name": name})
        assert str(version["_id"]) == version_id and version["state"] == "Draft"
        timepoints, events, measurements = design_of(self.system.fixture)
        stored = {collection: version_items(db, collection, version_id) for collection in
                  ("scheduled-event", "unscheduled-event", "measurement", "widget")}
        assert [e["name"] for e in stored["scheduled-event"]] == [
            t["fields"]["activ-name"] for t in timepoints]
        assert [e["name"] for e in stored["unscheduled-event"]] == [
            e["fields"]["activ-name"] for e in events]
        assert sorted(m["name"] for m in stored["measurement"]) == sorted(
            m["fields"]["name"] for m in measurements)
        assert sorted(w["name"] for w in stored["widget"]) == sorted(
            m["fields"]["name"] for m in measurements)
        assert all(not e["enabled"] for e in stored["scheduled-event"] +
                   stored["unscheduled-event"])
        # The item-level audit entries of the import, in their order.
        entries = [e["description"] for e in db["audit-log"].find()]
        created = lambda collection, item: f"CREATE: collection '{collection}', new value: '{item}'."
        assert entries == (
            [f"CREATE (IMPORT): collection 'version', new value: '{name}'."] * 2
            + [created("scheduled-event", t["fields"]["activ-name"]) for t in timepoints]
            + [created("unscheduled-event", e["fields"]["activ-name"]) for e in events]
            + [created("widget", w["name"]) for w in stored["widget"]])
        return version_id

    def study_list(self):
        reply = self.config("GET", "studies")
        assert reply.status == 200, reply
        assert reply.headers["content-type"].startswith(JSONAPI)
        studies = reply.json["data"]
        assert [(s["type"], s["attributes"]["study"], s["attributes"]["can-change"])
                for s in studies] == [("study", STUDY_DB, "yes")]
        return studies[0]

    def item(self, collection, version_id, name):
        """The stored item of the version with that name (read through MongoDB)."""
        found = [i for i in version_items(self.system.study(), collection, version_id)
                 if i["name"] == name]
        assert len(found) == 1, (collection, name, found)
        return found[0]

    def item_entries(self, item_id):
        """The descriptions of the item-level audit entries linked to an item."""
        return [e["description"] for e in self.system.study()["audit-log"].find()
                if e.get("_link", {}).get("id") == item_id]

    def activate_version(self, version_id):
        study = self.read(STUDY_DB)
        reply = self.jsonapi("PATCH", f"{STUDY_DB}/study/{study['id']}/_active-version",
                             {"type": "version", "id": version_id})
        assert reply.status == 200, reply
        stored = self.system.study().study.find_one()
        assert stored["_active-version"]["id"] == version_id

    def enable_events(self, version_id):
        """Enables every event of the version, as the study team does after an import."""
        for collection in ("scheduled-event", "unscheduled-event"):
            for event in version_items(self.system.study(), collection, version_id):
                event_id = str(event["_id"])
                reply = self.jsonapi("PATCH", f"{STUDY_DB}/{collection}/{event_id}", {
                    "type": collection, "id": event_id, "attributes": {"enabled": True}})
                assert reply.status == 200, reply
                assert reply.json["data"]["attributes"]["enabled"] is True
                assert self.item_entries(event_id)[-1] == (
                    f"UPDATE: attribute '{collection}.enabled', old value: 'false', "
                    f"new value: 'true'.")
        assert all(e["enabled"] for c in ("scheduled-event", "unscheduled-event")
                   for e in version_items(self.system.study(), c, version_id))

    def edit_through_jsonapi(self, version_id):
        """Reads and renames a widget, creates one, links it to an event, and deletes it
        again with everything that depends on it."""
        db = self.system.study()
        weight = self.item("widget", version_id, "WEIGHT")
        weight_id = str(weight["_id"])
        resource = self.read(f"{STUDY_DB}/widget/{weight_id}")
        assert (resource["type"], resource["id"]) == ("widget", weight_id)
        assert resource["attributes"]["name"] == "WEIGHT"
        assert resource["attributes"]["type-information"][0]["unit"] == "kg"

        renamed = self.jsonapi("PATCH", f"{STUDY_DB}/widget/{weight_id}", {
            "type": "widget", "id": weight_id, "attributes": {"name": "Weight (kg)"}})
        assert renamed.status == 200, renamed
        assert renamed.json["data"]["attributes"]["name"] == "Weight (kg)"
        assert db.widget.find_one({"_id": weight["_id"]})["name"] == "Weight (kg)"
        assert self.item_entries(weight_id)[-1] == (
            "UPDATE: attribute 'widget.name', old value: 'WEIGHT', new value: 'Weight (kg)'.")

        baseline = self.item("scheduled-event", version_id, "BASELINE")
        baseline_id = str(baseline["_id"])
        created = self.jsonapi("POST", f"{STUDY_DB}/widgets", {
            "type": "widget",
            "attributes": {"name": "COMMENT", "description": "Anything else?",
                           "type": "FIELD_STRING", "branch": "0x000001", "sequence": 99,
                           "type-information": [{"max-length": 40, "single-line": True}]},
            "relationships": {"version": {"data": {"type": "version", "id": version_id}}}})
        assert created.status == 201, created
        comment_id = created.json["data"]["id"]
        comment = db.widget.find_one({"name": "COMMENT"})
        assert str(comment["_id"]) == comment_id
        assert comment["_version"]["id"] == version_id
        assert comment["type-information"] == [{"max-length": 40, "single-line": True}]

        links = [{"type": "widget", "id": link["id"]} for link in baseline["_widgets"]]
        relation = self.jsonapi("PATCH", f"{STUDY_DB}/scheduled-event/{baseline_id}"
                                         f"/relationships/_widgets",
                                links + [{"type": "widget", "id": comment_id}])
        assert relation.status == 200, relation
        related = self.read(f"{STUDY_DB}/scheduled-event/{baseline_id}/_widgets")
        assert [w["id"] for w in related] == [l["id"] for l in links] + [comment_id]

        deleted = self.jsonapi("DELETE", f"{STUDY_DB}/widget/{comment_id}")
        assert (deleted.status, deleted.body) == (204, b""), deleted
        assert db.widget.find_one({"_id": comment["_id"]}) is None
        event = db["scheduled-event"].find_one({"_id": baseline["_id"]})
        assert [link["id"] for link in event["_widgets"]] == [l["id"] for l in links]
        assert self.item_entries(baseline_id)[-1] == (
            "DELETE: collection 'widget', old value: 'COMMENT'.")
        assert self.item_entries(comment_id) == []
        missing = self.jsonapi("GET", f"{STUDY_DB}/widget/{comment_id}")
        assert missing.status == 404
        assert missing.json["errors"][0]["title"] == "Object not found in db"
        return weight_id

    def new_version(self, command, verb, version_id, name):
        """Copy or sync of a stored version as version `name`; returns the new version's id."""
        reply = self.config("GET", command, query=f"study-id={STUDY_DB}"
                                                  f"&version-id={version_id}&to={name}")
        assert reply.status == 200, reply
        made = reply.json["success"]["version-id"]
        assert reply.json["success"]["message"] == (
            f"{verb} '{STUDY_DB}.{version_id}' to '{STUDY_DB}.{made}'")
        return made

    def change_design_and_sync(self, version_id, name="v2"):
        """The capture server's design changes (a description, a new measurement); the
        synchronized version has both and keeps the study team's widget rename."""
        self.system.fake.control("design-edit", [
            {"record": "sct.bp.base.am", "fields": {"descrp": "Morning, before breakfast"}},
            {"parent": "sct.bp.base.am", "set": "scheduled-measurement", "add": RESTING_PULSE}])
        synced = self.new_version("sync", "Synchronized", version_id, name)
        db = self.system.study()
        study = db.study.find_one()
        assert [link["id"] for link in study["_versions"]] == [version_id, synced]
        assert self.item("scheduled-event", synced, "BASELINE")["description"] == (
            "Morning, before breakfast")
        assert self.item("scheduled-event", version_id, "BASELINE")["description"] == (
            "Morning at baseline")
        assert self.item("widget", synced, "Weight (kg)")
        assert self.item("widget", synced, "RESTING-PULSE")
        assert len(version_items(db, "measurement", synced)) == len(
            version_items(db, "measurement", version_id)) + 1
        entries = [e["description"] for e in db["audit-log"].find()
                   if e.get("_version", {}).get("id") == synced]
        assert "ADD: [RESTING-PULSE] Velmoran 'scheduled-measurement | scm.rest-pulse' new, " \
               "tavo widget created 'RESTING-PULSE'" in entries
        assert "CHG: Velmoran 'name' was changed from 'WEIGHT' to 'WEIGHT', tavo 'name' was " \
               "set to 'Weight (kg)'" in entries
        # The new version's entry, then the study's.
        assert [e["description"] for e in db["audit-log"].find()][-2:] == [
            f"CREATE (SYNC): collection 'version', old value: 'v1', new value: '{name}'."] * 2
        return synced

    def copy(self, version_id, name):
        copied = self.new_version("copy", "Copied", version_id, name)
        db = self.system.study()
        for collection in ("scheduled-event", "unscheduled-event", "measurement", "widget"):
            source = version_items(db, collection, version_id)
            copy = version_items(db, collection, copied)
            assert sorted(i["name"] for i in copy) == sorted(i["name"] for i in source)
            assert not {i["_id"] for i in copy} & {i["_id"] for i in source}
        # Every link inside the copy names an item of the copy.
        copy_ids = {str(i["_id"]) for c in ("measurement", "widget")
                    for i in version_items(db, c, copied)}
        for event in version_items(db, "scheduled-event", copied):
            assert {link["id"] for link in event["_widgets"] + event["_measurements"]} <= copy_ids
        source_name = db.version.find_one({"_id": ObjectId(version_id)})["name"]
        assert self.taken_names()[-1] == name
        assert [e["description"] for e in db["audit-log"].find()][-2:] == [
            f"CREATE (COPY): collection 'version', old value: '{source_name}', "
            f"new value: '{name}'."] * 2
        return copied

    def taken_names(self):
        db = self.system.study()
        by_id = {str(v["_id"]): v["name"] for v in db.version.find()}
        return [by_id[link["id"]] for link in db.study.find_one()["_versions"]]

    def delete_version(self, version_id, name):
        """Deletes a version through JSON:API: its items go with it, and the study's list of
        versions loses it with an entry saying so."""
        db = self.system.study()
        study_id = str(db.study.find_one()["_id"])
        reply = self.jsonapi("DELETE", f"{STUDY_DB}/version/{version_id}")
        assert (reply.status, reply.body) == (204, b""), reply
        self.erased(f"version '{version_id}'")
        for collection in db.list_collection_names():
            assert version_items(db, collection, version_id) == [], collection
        assert db.version.find_one({"_id": ObjectId(version_id)}) is None
        assert name not in self.taken_names()
        assert self.item_entries(study_id)[-1] == (
            f"DELETE: collection 'version', old value: '{name}'.")
        assert self.item_entries(version_id) == []

    def remove_version(self, version_id, name):
        query = f"study-id={STUDY_DB}&version-id={version_id}"
        reply = self.config("DELETE", "remove", query=query)
        assert reply.status == 200, reply
        assert reply.json["success"]["message"] == f"remove '{STUDY_DB}.{version_id}'"
        self.erased(f"version '{version_id}'")
        db = self.system.study()
        for collection in ("scheduled-event", "unscheduled-event", "measurement", "widget"):
            assert version_items(db, collection, version_id) == []
        assert db.version.find_one({"_id": ObjectId(version_id)}) is None
        assert name not in self.taken_names()
        study_id = str(db.study.find_one()["_id"])
        assert self.item_entries(study_id)[-1] == f"DELETE version '{name}'."

    def remove_study(self):
        reply = self.config("DELETE", "remove", query=f"study-id={STUDY_DB}&version-id=all")
        assert reply.status == 200, reply
        assert STUDY_DB not in self.system.db.list_database_names()
        self.erased("study")

    def logout(self):
        reply = self.config("DELETE", "session")
        assert reply.status == 200, reply
        assert reply.json["success"]["status"] in ("success", "warning")
        # The capture server has ended the session: the token no longer opens anything.
        ended = self.config("GET", "studies")
        assert ended.status == 401, ended


class Patient:
    """The patient app of the demo patient that is not yet activated."""

    def __init__(self, system):
        self.system = system
        self.client = system.client
        self.token = None

    def call(self, method, route, body=None, token=None):
        return self.client.request(method, "/api/patient/" + route, body,
                                   token if token is not None else self.token)

    def get(self, route):
        reply = self.call("GET", route)
        assert reply.status == 200, reply
        assert reply.headers["content-type"].startswith("application/json")
        return reply.json

    def activate(self, version_id):
        reply = self.client.request("GET", f"/api/patient/Activate?patient-id={PATIENT_ID}"
                                           f"&patient-password={quoted(PATIENT_PASSWORD)}")
        assert reply.status == 200, reply
        assert reply.headers["cache-control"] == "no-store"
        self.token = (f"patient-id={PATIENT_ID};patient-password={PATIENT_PASSWORD};"
                      f"study-id={STUDY_DB};version-id={version_id}")
        assert reply.json == {"auth-token": self.token, "patient-id": PATIENT_ID,
                              "patient-password": PATIENT_PASSWORD, "study-id": STUDY_DB,
                              "study-name": PROTOCOL, "version-id": version_id,
                              "version-name": "v1"}
        assert self.system.fake.patient(PATIENT_ID)["password"] == PATIENT_PASSWORD

    def check_account(self, version_id):
        assert self.get("Validate") == {"patient-id": PATIENT_ID}
        active = self.get("ActiveVersion")
        assert (active["auth-token"], active["version-id"]) == (self.token, version_id)
        info = self.get("StudyInfo")
        assert (info["study-id"], info["study-name"], info["version-name"]) == (
            STUDY_DB, PROTOCOL, "v1")
        assert info["study-description"] == "Demo study: blood pressure at home"
        assert self.get("EnlistmentInfo") == {"subject-id": "SUBJ-0001", "subject-nr": "0001"}

    def scheduled_events(self):
        """The open events, without and with a from-date; returns them by name."""
        events = self.get("scheduled-events")
        assert [(e["name"], e["value"]) for e in events] == [
            ("BASELINE", "2024-03-04T08:00:00"), ("BASELINE-EVENING", "2024-03-04T20:00:00"),
            ("WEEK-1-PREP", "2024-03-10T18:00:00"), ("WEEK-1", "2024-03-11T08:00:00")]
        later = self.get("scheduled-events?from-date=2024-03-10T18:00:00")
        assert [e["name"] for e in later] == ["WEEK-1-PREP", "WEEK-1"]
        return {e["name"]: e for e in events}

    def widgets(self, event):
        widgets = self.get(f"scheduled-events/{event['id']}/widgets")
        sequences = [int(w["sequence"]) for w in widgets]
        assert sequences == sorted(sequences)
        return {w["name"]: w for w in widgets}

    def write_values(self, events):
        """A number, a date and an image; the fake holds exactly what was sent."""
        baseline = self.widgets(events["BASELINE"])
        assert list(baseline) == ["SYSTOLIC", "DIASTOLIC", "Weight (kg)", "SMOKER",
                                  "MEDICATION"]
        week = self.widgets(events["WEEK-1"])
        assert [w["type"] for w in week.values()] == ["DIAL_DATE", "DIAL_TIME", "FIELD_STRING",
                                                      "FIELD_TEXT"]
        prep = self.widgets(events["WEEK-1-PREP"])
        systolic = baseline["SYSTOLIC"]["measurements"][0]["id"]
        visit = week["VISIT-DATE"]["measurements"][0]["id"]
        photo = prep["CUFF-PHOTO"]["measurements"][0]["id"]
        assert baseline["SYSTOLIC"]["measurements"][0]["value"] is None

        writes = [
            (f"scheduled-events/{events['BASELINE']['id']}/measurements/{systolic}",
             {"value": 120}, "120"),
            (f"scheduled-events/{events['WEEK-1']['id']}/measurements/{visit}",
             {"value": "2024-03-11"}, "2024-03-11"),
            (f"measurements/{photo}", {"value": base64_text(PNG), "mime-type": "image/png"},
             base64_text(PNG)),
        ]
        for route, body, echoed in writes:
            reply = self.call("PATCH", route, body)
            assert reply.status == 200, reply
            assert reply.json == {"id": route.rsplit("/", 1)[1], "value": echoed}

        fake = self.system.fake
        stored = {m["id"]: m["value"] for m in fake.patient(PATIENT_ID)["measurements"]}
        assert (stored["m.0001.1"], stored["m.0001.10"]) == ("120", "20240311")
        updates = fake.requests("tavo", "measurement", "u")
        assert sorted(r["parameter"]["id"] for r in updates) == ["m.0001.1", "m.0001.10"]
        attachments = fake.patient(PATIENT_ID)["attachments"]
        assert [(a["measurement"], a["media-type"], a["bytes"]) for a in attachments] == [
            ("m.0001.9", "image/png", base64_text(PNG))]
        assert len(fake.requests("tavo", "attachment")) == 1
        again = self.widgets(events["BASELINE"])
        assert again["SYSTOLIC"]["measurements"][0]["value"] == "120"

    def unscheduled_event(self):
        templates = self.get("unscheduled-event-templates")
        assert [t["name"] for t in templates] == ["HEADACHE"]
        reply = self.call("POST", "unscheduled-events?template-id="
                          + quoted(templates[0]["template-id"]))
        assert reply.status == 200, reply
        started = reply.json
        assert started["name"] == "HEADACHE" and started["id"].endswith("_evt.DEMO-1-0001.1")
        assert self.get(f"unscheduled-events/{started['id']}") == started
        widgets = self.get(f"unscheduled-events/{started['id']}/widgets")
        assert [w["name"] for w in widgets] == ["SEVERITY", "ONSET", "TEMPERATURE"]
        assert [e["activ-name"] for e in self.system.fake.patient(PATIENT_ID)["events"]] == [
            "HEADACHE"]

    def notify(self):
        reply = self.call("POST", "notify", {"notify-type": "sms", "destination": PHONE,
                                             "message": "Your next measurement is due."})
        assert reply.status == 200, reply
        assert reply.json == {"message": "SmsNotifier send message successfully",
                              "status": "success"}
        mails = self.system.smtp.messages()
        assert len(mails) == 1
        mail = mails[0]
        assert (mail["mail_from"], mail["rcpt_tos"], mail["login"], mail["tls"]) == (
            "study@example.test", [f"{PHONE}@sms.example.test"], "tavo-gateway", True)
        assert dict(mail["headers"])["Subject"] == "Study team"
        assert mail["body"].strip() == "Your next measurement is due."

    def change_password(self):
        old = self.token
        reply = self.call("PATCH", "ChangePassword", {"new-password": PATIENT_NEW_PASSWORD})
        assert reply.status == 200, reply
        assert reply.headers["cache-control"] == "no-store"
        self.token = old.replace(f"patient-password={PATIENT_PASSWORD}",
                                 f"patient-password={PATIENT_NEW_PASSWORD}")
        assert reply.json == {"auth-token": self.token, "patient-id": PATIENT_ID,
                              "patient-password": PATIENT_NEW_PASSWORD}
        refused = self.call("GET", "Validate", token=old)
        assert refused.status == 500
        assert refused.json == [{"message": "validate-pid : invalid patient id or password",
                                 "status": "500"}]
        assert self.get("Validate") == {"patient-id": PATIENT_ID}
        assert self.system.fake.patient(PATIENT_ID)["password"] == PATIENT_NEW_PASSWORD


def prepare_study(staff, patient_sees_events=None):
    """Login, import and the active version; the events are enabled last, and until then the
    patient app, when given, lists none."""
    staff.login()
    version_id = staff.import_study()
    staff.activate_version(version_id)
    if patient_sees_events:
        patient_sees_events(version_id)
    staff.enable_events(version_id)
    return version_id


def staff_flow(system):
    staff = Staff(system)
    staff.login()
    v1 = staff.import_study()
    staff.study_list()
    staff.edit_through_jsonapi(v1)
    v2 = staff.change_design_and_sync(v1)
    v3 = staff.copy(v2, "v3")
    staff.delete_version(v3, "v3")
    v4 = staff.copy(v2, "v4")
    staff.remove_version(v4, "v4")
    staff.remove_study()
    staff.logout()
    staff.check_audit()
    return staff


def patient_flow(system):
    staff = Staff(system)
    patient = Patient(system)

    def none_before_enabling(version_id):
        patient.activate(version_id)
        assert patient.get("scheduled-events") == []
        assert patient.get("unscheduled-event-templates") == []

    version_id = prepare_study(staff, none_before_enabling)
    staff.edit_through_jsonapi(version_id)
    patient.check_account(version_id)
    events = patient.scheduled_events()
    patient.write_values(events)
    patient.unscheduled_event()
    patient.notify()
    patient.change_password()
    staff.check_audit()
    return patient
