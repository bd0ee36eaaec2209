"""The patient script of the capture-server fake ("tavo"): the requests the service makes on
behalf of one patient. Imported by velmoran_fake.py, whose @serves registry it fills.

The patients come from the fixture's "patients" list; their state changes as requests write
(passwords, subject fields, values, created events, attachments) until the fake is reset:

    {"pid": "P-1", "password": null,           # null: not activated yet
     "check-old": false,                       # refuse updates whose "old" differs
     "enlistment-id": "enl.1", "protocol-id": "PRO-1", "subject-id": "S-1", "subject-nr": "1",
     "schedule-id": "SCH-1", "openOccasions": "1,2", "allowedEvents": "Headache",
     "subject": {"record-id": "sub.1", "fields": {"email": "p@example.org"}},
     "timepoints": [{"id": "tp.1", "sct-id": "sct.1", "expected-date-time": "15/03/2016 14:30",
                     "data-complete": "no", "value": "?", "data-type": "yes-no",
                     "input-format": ""}],
     "measurements": [{"id": "m.1", "parent-type": "scm", "parent-id": "scm.1",
                       "name": "weight", "value": "72", "data-type": "decimal",
                       "input-format": "999.9"}],
     "event-templates": {"Headache": [{"name": "severity", "data-type": "integer",
                                       "input-format": "99"}]},
     "clock": "16/03/2016 09:00",              # the date and time of created events (else now)
     "events": [], "attachments": []}

Control:
    POST /__velmoran/patients   the patients as they are now (values written, events created,
                                attachments uploaded with their bytes in Base64)

Every request carries "pid" and "pwd" and is refused ("PWD") when they do not match; only
"changepassword" may leave out "pwd", and only while the patient has no password. Replies hold
only the fields a request lists in "fields". Ids of another patient's records are refused.
"""

import base64
import time
from email import policy
from email.parser import BytesParser

from velmoran_fake import Record, Refusal, Reply, control, serves

TIMEPOINT_FIELDS = ("expected-date-time", "data-complete", "sct-id", "value", "data-type",
                    "input-format")
MEASUREMENT_FIELDS = ("value", "data-type", "input-format", "name")
ENLISTMENT_FIELDS = ("protocol-id", "subject-id", "subject-nr", "schedule-id", "openOccasions",
                     "allowedEvents")


# ---------------------------------------------------------------------------------------------
# Patients and their records


def patient_of(state, call):
    """The patient the call is made for; refuses a wrong or missing password."""
    pid = call.param("pid", "")
    patient = next((p for p in state.data.get("patients", []) if p.get("pid") == pid), None)
    password = call.param("pwd")
    if patient is not None and call.name == "changepassword" and password is None:
        if patient.get("password") is not None:
            raise Refusal("PWD", "the enlistment already has a password")
        return patient
    if patient is None or patient.get("password") is None or password != patient["password"]:
        raise Refusal("PWD", "invalid patient id or password")
    return patient


def owned(patient, kind, record_id):
    """The patient's record of that kind ("timepoints", "measurements") with that id."""
    for record in patient.get(kind, []):
        if record.get("id") == record_id:
            return record
    raise Refusal("RECORD", f"record '{record_id}' does not belong to patient '{patient['pid']}'")


def fields_of(call, record, names):
    """The listed fields the record has, in the order the request listed them."""
    return [(name, str(record[name])) for name in (call.fields or names)
            if name in names and name in record]


def apply_update(patient, call, item, item_id):
    """Applies the "new" record of an update to item after checking the "old" one."""
    new = [r for r in call.records if r["status"] == "new"]
    old = [r for r in call.records if r["status"] == "old"]
    if len(new) != 1 or len(old) != 1:
        raise Refusal("UPDATE", "an update needs one record 'new' and one record 'old'")
    for record in new + old:
        if record["id"] != item_id:
            raise Refusal("RECORD", f"record '{record['id']}' does not belong to patient "
                                    f"'{patient['pid']}'")
    if patient.get("check-old"):
        for name, value in old[0]["fields"]:
            if str(item.get(name)) != value:
                raise Refusal("OLD", f"'{name}' of '{item_id}' is not '{value}'")
    for name, value in new[0]["fields"]:
        item[name] = value


def required_id(call):
    record_id = call.param("id")
    if record_id is None:
        raise Refusal("REQUEST", f"'{call.name}' mode '{call.mode}' needs an id")
    return record_id


def parent_of(call):
    if call.parent is None:
        raise Refusal("PARENT", f"'{call.name}' needs an id or a parent")
    return call.parent


@control("patients")
def patients(state, document):
    return state.data.get("patients", [])


# ---------------------------------------------------------------------------------------------
# Requests


@serves("tavo", "validate-pid")
def validate_pid(state, call):
    patient = patient_of(state, call)
    record = Record("enlistment", patient.get("enlistment-id", ""),
                    fields_of(call, patient, ENLISTMENT_FIELDS))
    return Reply().add_recordset("enlistment", [record])


@serves("tavo", "changepassword")
def change_password(state, call):
    patient = patient_of(state, call)
    new_password = call.param("new-password", "")
    if not new_password:
        raise Refusal("PWD", "the new password is empty")
    patient["password"] = new_password
    reply = Reply()
    reply.messages.append(("info", "", "password changed"))
    return reply


@serves("tavo", "subject")
def subject(state, call):
    patient = patient_of(state, call)
    record = patient.setdefault("subject", {"record-id": "", "fields": {}})
    if call.mode == "r":
        if call.parent != (patient["pid"], "enl"):
            raise Refusal("PARENT", "a subject read needs the enlistment as parent")
    elif call.mode == "u":
        apply_update(patient, call, record["fields"], record["record-id"])
    else:
        raise Refusal("MODE", f"mode '{call.mode}' is not supported for subject")
    fields = record["fields"]
    names = list(fields)
    return Reply().add_recordset(
        "subject", [Record("subject", record["record-id"], fields_of(call, fields, names))])


@serves("tavo", "measurement")
def measurement(state, call):
    patient = patient_of(state, call)
    if call.mode == "u":
        record = owned(patient, "measurements", required_id(call))
        apply_update(patient, call, record, record["id"])
        found = [record]
    elif call.mode != "r":
        raise Refusal("MODE", f"mode '{call.mode}' is not supported for measurement")
    elif call.param("id") is not None:
        found = [owned(patient, "measurements", call.param("id"))]
    else:
        parent_id, parent_type = parent_of(call)
        if parent_type == "atp":
            owned(patient, "timepoints", parent_id)
        found = [m for m in patient.get("measurements", [])
                 if m.get("parent-type") == parent_type and m.get("parent-id") == parent_id
                 and all(op != "EQ" or str(m.get(field)) == value
                         for op, field, value in call.filters)]
    records = [Record("measurement", m["id"], fields_of(call, m, MEASUREMENT_FIELDS))
               for m in found]
    return Reply().add_recordset("measurement", records)


@serves("tavo", "attachment")
def attachment(state, call):
    patient = patient_of(state, call)
    if call.mode != "u":
        raise Refusal("MODE", f"mode '{call.mode}' is not supported for attachment")
    record = owned(patient, "measurements", required_id(call))
    if not call.content_type.startswith("multipart/form-data"):
        raise Refusal("FORM", "an attachment is sent as multipart/form-data")
    document = BytesParser(policy=policy.HTTP).parsebytes(
        b"Content-Type: " + call.content_type.encode("latin-1") + b"\r\n\r\n" + call.raw_body)
    parts = list(document.iter_parts())
    if len(parts) != 1:
        raise Refusal("FORM", f"an attachment is one file part, not {len(parts)}")
    part = parts[0]
    patient.setdefault("attachments", []).append({
        "measurement": record["id"],
        "name": part.get_param("name", header="content-disposition"),
        "file-name": part.get_filename(),
        "media-type": part.get_content_type(),
        "bytes": base64.b64encode(part.get_payload(decode=True) or b"").decode("ascii"),
    })
    return Reply()


@serves("tavo", "timepoint")
def timepoint(state, call):
    patient = patient_of(state, call)
    if call.mode == "u":
        record = owned(patient, "timepoints", required_id(call))
        apply_update(patient, call, record, record["id"])
        found = [record]
    elif call.mode != "r":
        raise Refusal("MODE", f"mode '{call.mode}' is not supported for timepoint")
    elif call.param("id") is not None:
        found = [owned(patient, "timepoints", call.param("id"))]
    else:
        parent_id, parent_type = parent_of(call)
        if parent_type == "enl":
            if parent_id != patient["pid"]:
                raise Refusal("PARENT", f"'{parent_id}' is not the patient's enlistment")
            found = list(patient.get("timepoints", []))
        elif parent_type == "sct":
            found = [t for t in patient.get("timepoints", []) if t.get("sct-id") == parent_id]
        else:
            raise Refusal("PARENT", f"parent type '{parent_type}' is not supported for timepoint")
    records = [Record("timepoint", t["id"], fields_of(call, t, TIMEPOINT_FIELDS)) for t in found]
    return Reply().add_recordset("timepoint", records)


@serves("tavo", "event")
def event(state, call):
    patient = patient_of(state, call)
    if call.mode != "c":
        raise Refusal("MODE", f"mode '{call.mode}' is not supported for event")
    new = [r for r in call.records if r["status"] == "new" and r["name"] == "event"]
    if len(new) != 1 or new[0]["id"]:
        raise Refusal("CREATE", "an event is created from one record 'new' without id")
    activity = dict(new[0]["fields"]).get("activ-name", "")
    allowed = [name.strip() for name in patient.get("allowedEvents", "").split(",")]
    templates = patient.get("event-templates", {})
    if activity not in allowed or activity not in templates:
        raise Refusal("EVENT", f"event '{activity}' cannot be started now")
    events = patient.setdefault("events", [])
    event_id = f"evt.{patient['pid']}.{len(events) + 1}"
    when = patient.get("clock") or time.strftime("%d/%m/%Y %H:%M")
    events.append({"id": event_id, "activ-name": activity})
    patient.setdefault("timepoints", []).append({
        "id": event_id, "sct-id": "", "expected-date-time": when, "data-complete": "no",
        "value": "?", "data-type": "void", "input-format": ""})
    for index, entry in enumerate(templates[activity], start=1):
        patient.setdefault("measurements", []).append({
            "id": f"{event_id}.{index}", "parent-type": "atp", "parent-id": event_id,
            "name": entry.get("name", ""), "value": entry.get("value", "?"),
            "data-type": entry.get("data-type", ""), "input-format": entry.get("input-format", "")})
    return Reply().add_recordset("Event", [Record("event", event_id, [("value", when)])])
