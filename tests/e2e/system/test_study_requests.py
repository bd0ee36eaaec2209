"""The requests of a study's life through the service, with the demo design and with generated
designs of 240 and 2,000 measurements (testing/generated_design.py):

- each request costs a number of MongoDB commands (the stand-in's command log) that does not
  grow with the study: the same for every size of generated design, and within the bounds
  below; a JSON:API PATCH runs on one connection, and a request reads the study document once
  (a JSON:API write twice: to be authorized, and again under the study's lock); no query of
  a request is one that no index covers;
- every reply, and what MongoDB holds after each request that writes, is what the service gave
  before its reads and writes went by collection: the same bytes once the ids are numbered in
  the order they first appear and the times are masked. The digests of those texts are recorded
  in study_requests.json; with TAVO_RECORD_DIGESTS set, the test writes them there instead of
  comparing (for a change of what the service answers or stores that is meant).
"""

import hashlib
import json
import os
import re
import sys
from pathlib import Path

import bson
import pytest
from bson.codec_options import CodecOptions
from bson.raw_bson import RawBSONDocument

from conftest import AUDIT_DB, FENCE_FIELDS, SOURCE_DIR, STUDY_DB, module_system

sys.path.insert(0, os.path.join(SOURCE_DIR, "testing"))
import generated_design  # noqa: E402
from study_requests import StudyRequests  # noqa: E402

DIGESTS = Path(__file__).with_name("study_requests.json")
RECORDING = bool(os.environ.get("TAVO_RECORD_DIGESTS"))
RAW = CodecOptions(document_class=RawBSONDocument)
OBJECT_ID_TEXT = re.compile(r"(?<![0-9a-fA-F])[0-9a-fA-F]{24}(?![0-9a-fA-F])")
TIME_TEXT = re.compile(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z?")

# The most MongoDB commands a request may cost, whatever the size of the study.
# A sync's lock reads and raises the study's fence, and its store checks it once more.
BOUNDS = {"import": 40, "GET widget collection": 12, "sync": 43,
          "GET widget collection after sync": 12, "patient: scheduled events": 8,
          "patient: event templates": 8, "patient: widgets of an event": 8,
          "JSON:API PATCH of a widget": 9}
# Requests that read or write the study document, and how often. A write request's lock reads
# the study's fence and raises it, and its write checks the fence once more before it is made.
READ_THE_STUDY = {"patient: study information": 1, "patient: scheduled events": 1,
                  "patient: event templates": 1, "JSON:API PATCH of a widget": 5}


@pytest.fixture(scope="module")
def system(tmp_path_factory):
    yield from module_system(tmp_path_factory)


class Snapshot:
    """Texts with the ids numbered by first appearance and the times masked, and their digest."""

    def __init__(self):
        self.ids = {}
        self.hash = hashlib.sha256()

    def number(self, text):
        return "#" + str(self.ids.setdefault(text.lower(), len(self.ids)))

    def text(self, text):
        text = OBJECT_ID_TEXT.sub(lambda found: self.number(found.group(0)), text)
        return TIME_TEXT.sub("<time>", text)

    def value(self, value):
        if isinstance(value, bson.ObjectId):
            return self.number(str(value))
        if isinstance(value, str):
            return self.text(value)
        if isinstance(value, dict):
            # The study's lock fence names processes and threads of this run.
            return {key: self.value(item) for key, item in value.items()
                    if key not in FENCE_FIELDS}
        if isinstance(value, list):
            return [self.value(item) for item in value]
        return value

    def add(self, data):
        self.hash.update(data)

    def digest(self):
        return self.hash.hexdigest()


def reply_digest(step):
    snapshot = Snapshot()
    snapshot.add(snapshot.text(step.body.decode()).encode())
    return snapshot.digest()


def stored_digest(mongo):
    """Every document of the study and audit databases, collection by collection in name
    order, each in the server's order, as BSON with its ids numbered and its times masked."""
    snapshot = Snapshot()
    for name in (STUDY_DB, AUDIT_DB):
        database = mongo.get_database(name, codec_options=RAW)
        for collection in sorted(database.list_collection_names()):
            snapshot.add(collection.encode())
            for document in database[collection].find():
                snapshot.add(bson.encode(snapshot.value(bson.decode(document.raw))))
    return snapshot.digest()


def live_study(requests):
    """The study team imports, reads, copies and synchronizes the study and renames a widget;
    the patient app reads its lists. Returns the digests of the replies and of what MongoDB
    holds after each request that writes."""
    digests = {}

    def step(result, writes=False):
        assert result.status == 200, result
        digests[result.name] = reply_digest(result)
        if writes:
            digests[result.name + ", stored"] = stored_digest(requests.mongo)
        return result

    requests.login()
    step(requests.import_study("v1"), writes=True)
    step(requests.jsonapi("GET widget collection", "GET", "widget"))
    step(requests.copy("v1", "v1-copy"), writes=True)
    step(requests.sync("v1", "v2"), writes=True)
    widgets = step(requests.jsonapi("GET widget collection after sync", "GET", "widget"))
    events = step(requests.jsonapi("GET scheduled-event collection", "GET", "scheduled-event"))
    first_event = events.json["data"][0]["id"]
    step(requests.jsonapi("GET widgets of a scheduled event", "GET",
                          f"scheduled-event/{first_event}/_widgets"))
    step(requests.jsonapi("GET audit entries of the version", "GET",
                          f"version/{requests.versions['v2']}/_audit-entries"))
    requests.enable_events("v2")
    step(requests.patient_get("patient: study information", "v2", "StudyInfo"))
    listed = step(requests.patient_get("patient: scheduled events", "v2", "scheduled-events"))
    step(requests.patient_get("patient: event templates", "v2", "unscheduled-event-templates"))
    step(requests.patient_get("patient: widgets of an event", "v2",
                              f"scheduled-events/{listed.json[0]['id']}/widgets"))
    step(requests.rename_widget(widgets.json["data"][-1]["id"], "renamed"), writes=True)
    step(requests.send("study list", "GET", "/api/config/studies", token=requests.token))
    return digests


DESIGNS = {"demo": None, "240 measurements": 240, "2000 measurements": 2000}
# The generated designs differ in size only, so each request costs the same commands in each.
SIZES = ["240 measurements", "2000 measurements"]


@pytest.fixture(scope="module")
def studies():
    """The runs of live_study by design, each made once for the tests that need it."""
    return {}


def study_run(system, studies, design):
    """The digests and the steps of live_study on that design."""
    if design not in studies:
        system.clean()
        size = DESIGNS[design]
        fixture = (generated_design.generated_fixture(size) if size
                   else generated_design.demo_fixture())
        system.fake.reset(fixture)
        requests = StudyRequests(system.service.port, system.mongo.port, system.tls["ca_cert"])
        try:
            digests = live_study(requests)
        finally:
            requests.close()
        studies[design] = (digests, {step.name: step for step in requests.steps})
    return studies[design]


@pytest.mark.parametrize("design", DESIGNS)
def test_requests_cost_what_the_study_needs_and_answer_as_before(system, studies, design):
    digests, steps = study_run(system, studies, design)
    recorded = json.loads(DIGESTS.read_text()) if DIGESTS.exists() else {}
    if RECORDING:
        recorded[design] = digests
        DIGESTS.write_text(json.dumps(recorded, indent=2, sort_keys=True) + "\n")
        return
    assert digests == recorded[design]

    study_list = steps["study list"].commands
    assert [c.get("nameOnly") for c in study_list if c["command"] == "listDatabases"] == [True]
    for name, times in READ_THE_STUDY.items():
        reads = [c for c in steps[name].commands if c.get("collection") == "study"]
        assert len(reads) == times, (name, steps[name].commands)
    patch = steps["JSON:API PATCH of a widget"]
    assert len(patch.connections()) == 1, patch.commands
    assert {name: step.uncovered for name, step in steps.items() if step.uncovered} == {}
    if DESIGNS[design]:
        costs = {name: len(steps[name].commands) for name in BOUNDS}
        assert {name: cost for name, cost in costs.items() if cost > BOUNDS[name]} == {}, costs


def test_each_request_costs_the_same_commands_whatever_the_size_of_the_study(system, studies):
    counts = {}
    for design in SIZES:
        _, steps = study_run(system, studies, design)
        for name, step in steps.items():
            counts.setdefault(name, {})[design] = len(step.commands)
    grown = {name: by_size for name, by_size in counts.items()
             if len(set(by_size.values())) != 1}
    assert grown == {}, grown
