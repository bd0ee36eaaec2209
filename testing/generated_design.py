#!/usr/bin/python3
"""Study designs of a chosen size for the capture-server fake: the demo fixture with the design
of its protocol DEMO-1 replaced by one of `measurements` measurements, for tests and benchmarks
that show how the service scales with a study.

    generated_design.py MEASUREMENTS     prints the fixture as JSON

The design has one schedule ("GEN") whose elements hold five timepoints each, every timepoint
with eight measurements (the last one fewer), and two event definitions with two measurements
each; the measurements take the fields of the demo's scheduled measurements in turn. Every
timepoint has an occasion of its own. The activated demo patient DEMO-1-0002 (password
"demo-0002") is enlisted in schedule "GEN" with every occasion open, a timepoint record of each
timepoint and a value record of each scheduled measurement, and may start both events.
"""

import json
import os
import sys

FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures",
                       "velmoran_demo.json")
PROTOCOL = "DEMO-1"
PATIENT = "DEMO-1-0002"
SCHEDULE = "GEN"
PER_TIMEPOINT = 8
PER_ELEMENT = 5
EVENTS = 2
PER_EVENT = 2


def demo_fixture():
    with open(FIXTURE, encoding="utf-8") as stream:
        return json.load(stream)


def measurement_templates(fixture):
    """The fields of the demo design's scheduled measurements, in design order."""
    templates = []
    for schedule in fixture["designs"][PROTOCOL]["study-schedule"]:
        for element in schedule["schedule-element"]:
            for timepoint in element["scheduled-timepoint"]:
                templates += [m["fields"] for m in timepoint["scheduled-measurement"]]
    return templates


def generated_fixture(measurements):
    """The demo fixture with a generated design of that many measurements (at least 5)."""
    if measurements < EVENTS * PER_EVENT + 1:
        raise ValueError(f"a generated design has at least {EVENTS * PER_EVENT + 1} measurements")
    fixture = demo_fixture()
    templates = measurement_templates(fixture)
    made = 0

    def measurement(record_id):
        nonlocal made
        fields = dict(templates[made % len(templates)])
        made += 1
        fields["name"] = f"M{made:04d}"
        fields["descrp"] = f"{fields['descrp']} ({made})"
        return {"id": record_id, "fields": fields}

    scheduled = measurements - EVENTS * PER_EVENT
    timepoints = []
    for index in range((scheduled + PER_TIMEPOINT - 1) // PER_TIMEPOINT):
        number = index + 1
        count = min(PER_TIMEPOINT, scheduled - index * PER_TIMEPOINT)
        timepoints.append({
            "id": f"sct.gen.{number}",
            "fields": {"activ-name": f"VISIT-{number}", "descrp": f"Visit {number}",
                       "occas-nr": str(number), "schedule-id": SCHEDULE,
                       "study-day": str(index), "clock-time": "080000", "protocol-time": ""},
            "scheduled-measurement": [measurement(f"scm.gen.{number}.{m + 1}")
                                      for m in range(count)]})
    elements = []
    for first in range(0, len(timepoints), PER_ELEMENT):
        number = first // PER_ELEMENT + 1
        elements.append({
            "id": f"sce.gen.{number}",
            "fields": {"zeropoint-activity": f"PART-{number}", "timtab-name": f"Part {number}",
                       "descrp": f"Part {number} of the study", "occas-nr": str(first + 1)},
            "scheduled-timepoint": timepoints[first:first + PER_ELEMENT]})
    events = [{"id": f"evd.gen.{e + 1}",
               "fields": {"activ-name": f"EVENT-{e + 1}", "descrp": f"Event {e + 1}"},
               "EventMeasurement": [measurement(f"evm.gen.{e + 1}.{m + 1}")
                                    for m in range(PER_EVENT)]}
              for e in range(EVENTS)]
    fixture["designs"][PROTOCOL] = {
        "study-schedule": [{"id": "sch.gen",
                            "fields": {"schedule-id": SCHEDULE, "descrp": "Generated schedule"},
                            "schedule-element": elements}],
        "EventDefinition": events}

    patient = next(p for p in fixture["patients"] if p["pid"] == PATIENT)
    patient["schedule-id"] = SCHEDULE
    patient["openOccasions"] = ",".join(t["fields"]["occas-nr"] for t in timepoints)
    patient["allowedEvents"] = ",".join(e["fields"]["activ-name"] for e in events)
    patient["timepoints"] = [
        {"id": f"tp.gen.{n + 1}", "sct-id": t["id"], "expected-date-time": "04/03/2024 08:00",
         "data-complete": "no", "value": "?", "data-type": "yes-no", "input-format": ""}
        for n, t in enumerate(timepoints)]
    patient["measurements"] = [
        {"id": f"m.gen.{n + 1}", "parent-type": "scm", "parent-id": m["id"],
         "name": m["fields"]["name"], "value": "?", "data-type": m["fields"]["data-type"],
         "input-format": m["fields"]["input-format"]}
        for n, m in enumerate(m for t in timepoints for m in t["scheduled-measurement"])]
    patient["event-templates"] = {
        e["fields"]["activ-name"]: [{"name": m["fields"]["name"],
                                     "data-type": m["fields"]["data-type"],
                                     "input-format": m["fields"]["input-format"]}
                                    for m in e["EventMeasurement"]]
        for e in events}
    return fixture


if __name__ == "__main__":
    json.dump(generated_fixture(int(sys.argv[1])), sys.stdout)
    sys.stdout.write("\n")
