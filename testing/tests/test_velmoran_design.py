"""The capture-server fake serves a study design request by request, from its fixture's
"designs", and lets a test change the design and fail chosen requests."""

import pytest

from test_velmoran_fake import HEAD, Client, failure_of, fake, records  # noqa: F401

MEASUREMENT_FIELDS = ("codelist-values,confirm-above,confirm-below,data-type,descrp,"
                      "input-format,name,refuse-above,refuse-below,unit")


@pytest.fixture
def client(fake):  # noqa: F811
    client = Client(fake)
    client.control("POST", "reset")
    client.session = client.login()
    return client


def design_request(client, name, parent, parent_type, fields="", session=None):
    body = HEAD + (f"<fields>{fields}</fields>" if fields else "")
    body += f"<parent id='{parent}' type='{parent_type}'/></xmlreq>"
    return client.post([("name", name), ("session", session or client.session), ("mode", "r")],
                       body)


@pytest.mark.parametrize("name, parent, parent_type, fields, expected", [
    ("study-schedule", "DEMO-1", "pro", "schedule-id,descrp", [
        ("sch.bp", [("schedule-id", "BP-HOME"), ("descrp", "Home blood pressure")]),
        ("sch.fu", [("schedule-id", "FOLLOW-UP"), ("descrp", "Follow-up visits")])]),
    ("schedule-element", "sch.fu", "sch", "occas-nr,timtab-name", [
        ("sce.fu.m3", [("occas-nr", "10"), ("timtab-name", "Month 3")])]),
    ("scheduled-timepoint", "sce.bp.w1", "sce", "protocol-time,activ-name", [
        ("sct.bp.w1.prep", [("protocol-time", "-2d 3h 15m"), ("activ-name", "WEEK-1-PREP")]),
        ("sct.bp.w1", [("protocol-time", None), ("activ-name", "WEEK-1")])]),
    ("scheduled-measurement", "sct.bp.w1.prep", "sct", MEASUREMENT_FIELDS, [
        ("scm.cuff", [("codelist-values", None), ("confirm-above", "?"), ("confirm-below", "?"),
                      ("data-type", "blob"), ("descrp", "Photo of the cuff on your arm"),
                      ("input-format", None), ("name", "CUFF-PHOTO"), ("refuse-above", "?"),
                      ("refuse-below", "?"), ("unit", None)])]),
    # No <fields>: every field of the records.
    ("eventdefinition", "DEMO-1", "pro", "", [
        ("evd.headache", [("activ-name", "HEADACHE"), ("descrp", "Report a headache")]),
        ("evd.dizzy", [("activ-name", "DIZZINESS"), ("descrp", "Report dizziness")])]),
    ("event-measurement", "evd.dizzy", "evd", "data-type,input-format", [
        ("evm.fell", [("data-type", "yes-no"), ("input-format", None)]),
        ("evm.what", [("data-type", "text"), ("input-format", "X(200)")])]),
    # A protocol without a design has no schedules and no event definitions.
    ("study-schedule", "DEMO-2", "pro", "schedule-id", []),
])
def test_design_requests_answer_the_parents_children_with_the_asked_fields(
        client, name, parent, parent_type, fields, expected):
    status, text = design_request(client, name, parent, parent_type, fields)
    assert status == 200
    assert records(text) == expected


def test_records_are_named_after_their_record_set(client):
    _, text = design_request(client, "eventdefinition", "DEMO-1", "pro")
    assert text.startswith('<?xml version="1.0" encoding="UTF-8"?><xmldata status="SUCCESS">'
                           '<recordset name="EventDefinition">'
                           '<record name="EventDefinition" id="evd.headache">')


@pytest.mark.parametrize("name, parent, parent_type, session, refusal", [
    ("study-schedule", "DEMO-1", "pro", "S99", "SESSION"),
    ("study-schedule", "DEMO-1", "sch", None, "PARENT"),
    ("schedule-element", "sch.nowhere", "sch", None, "PARENT"),
    # The study is not offered to the session's user.
    ("study-schedule", "OTHER", "pro", None, "PARENT"),
])
def test_design_requests_are_refused_without_session_or_known_parent(
        client, name, parent, parent_type, session, refusal):
    _, text = design_request(client, name, parent, parent_type, "descrp", session)
    assert failure_of(text) == ("FAILURE", "error", refusal)


def test_design_control_changes_a_design_and_keeps_the_session(client):
    _, text = design_request(client, "event-measurement", "evd.pain", "evd")
    assert failure_of(text) == ("FAILURE", "error", "PARENT")
    client.control("POST", "design", {"DEMO-2": {"EventDefinition": [
        {"id": "evd.pain", "fields": {"activ-name": "PAIN", "descrp": "Pain now"},
         "EventMeasurement": [{"id": "evm.scale", "fields": {"data-type": "int"}}]}]}})
    _, text = design_request(client, "eventdefinition", "DEMO-2", "pro")
    assert records(text) == [("evd.pain", [("activ-name", "PAIN"), ("descrp", "Pain now")])]
    _, text = design_request(client, "event-measurement", "evd.pain", "evd", "data-type")
    assert records(text) == [("evm.scale", [("data-type", "int")])]
    _, text = design_request(client, "study-schedule", "DEMO-1", "pro", "schedule-id")
    assert [record_id for record_id, _ in records(text)] == ["sch.bp", "sch.fu"]


def test_fault_skips_matches_and_changes_one_record_once(client):
    client.control("POST", "faults", {"match": {"name": "scheduled-timepoint",
                                                "parent": "sce.bp.w1"},
                                      "skip": 1, "record": "sct.bp.w1",
                                      "fields": {"occas-nr": "x"}})

    def occasions():
        _, text = design_request(client, "scheduled-timepoint", "sce.bp.w1", "sce", "occas-nr")
        return records(text)

    design_request(client, "scheduled-timepoint", "sce.bp.base", "sce", "occas-nr")
    assert occasions() == [("sct.bp.w1.prep", [("occas-nr", "3")]),
                           ("sct.bp.w1", [("occas-nr", "4")])]
    assert occasions() == [("sct.bp.w1.prep", [("occas-nr", "3")]),
                           ("sct.bp.w1", [("occas-nr", "x")])]
    assert occasions() == [("sct.bp.w1.prep", [("occas-nr", "3")]),
                           ("sct.bp.w1", [("occas-nr", "4")])]


def test_design_edits_change_remove_and_add_records(client):
    # A parent read before the edits is gone after them.
    status, _ = design_request(client, "scheduled-measurement", "sct.bp.w1.prep", "sct", "name")
    assert status == 200
    client.control("POST", "design-edit", [
        {"record": "sce.fu.m3", "fields": {"timtab-name": "Month three"}},
        {"remove": "sct.bp.w1.prep"},
        {"parent": "sct.bp.w1", "set": "scheduled-measurement",
         "add": {"id": "scm.salt", "fields": {"name": "SALT", "data-type": "yes-no"}}},
        {"parent": "DEMO-2", "set": "EventDefinition",
         "add": {"id": "evd.pain", "fields": {"activ-name": "PAIN"}}}])
    assert records(design_request(client, "schedule-element", "sch.fu", "sch", "timtab-name")[1]) \
        == [("sce.fu.m3", [("timtab-name", "Month three")])]
    _, text = design_request(client, "scheduled-timepoint", "sce.bp.w1", "sce", "activ-name")
    assert records(text) == [("sct.bp.w1", [("activ-name", "WEEK-1")])]
    _, text = design_request(client, "scheduled-measurement", "sct.bp.w1", "sct", "name")
    assert [record_id for record_id, _ in records(text)][-1] == "scm.salt"
    _, text = design_request(client, "eventdefinition", "DEMO-2", "pro")
    assert records(text) == [("evd.pain", [("activ-name", "PAIN")])]
    _, text = design_request(client, "scheduled-measurement", "sct.bp.w1.prep", "sct", "name")
    assert failure_of(text) == ("FAILURE", "error", "PARENT")
    status, text = client.raw("POST", "/__velmoran/design-edit", '[{"remove": "nothing"}]')
    assert status == 400
