#!/usr/bin/python3
"""Measures the requests of a study's life through the running service against the MongoDB
stand-in and the capture-server fake (both on loopback, plain HTTP): the MongoDB commands each
request costs and its time, for generated designs of several sizes (testing/generated_design.py).

usage: request_bench.py SERVICE_BINARY [--repeat N] [MEASUREMENTS ...]

Each repetition starts from empty databases: import v1, read the widget collection, synchronize
v1 into v2, read the widget collection again, then the patient app's lists on v2 (scheduled
events, unscheduled-event templates, the widgets of the first event) and a JSON:API PATCH of one
widget. Times are medians over the repetitions; the commands are the same in every repetition.
Also checks how the synchronization's time grows: from the second size to the last at most
twice as fast as the design, and the last size's synchronization at most twice its import.
"""

import argparse
import json
import statistics
import subprocess
import sys
import tempfile
import urllib.request
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[2] / "testing"))

import generated_design  # noqa: E402
import service_process  # noqa: E402
from standin_process import StandIn  # noqa: E402
from study_requests import StudyRequests  # noqa: E402

STEPS = ["import", "GET widget collection", "sync", "GET widget collection after sync",
         "patient: scheduled events", "patient: event templates", "patient: widgets of an event",
         "JSON:API PATCH of a widget"]


def run_once(requests, fake_port, fixture):
    """One pass over the steps on empty databases; the steps by name."""
    requests.mongo.admin.command("standinReset", 1)
    reset = urllib.request.Request(f"http://127.0.0.1:{fake_port}/__velmoran/reset",
                                   data=json.dumps(fixture).encode(), method="POST")
    with urllib.request.urlopen(reset, timeout=60) as reply:
        reply.read()
    requests.steps.clear()
    requests.login()
    requests.import_study("v1")
    requests.jsonapi("GET widget collection", "GET", "widget")
    requests.sync("v1", "v2")
    widgets = requests.jsonapi("GET widget collection after sync", "GET", "widget")
    requests.enable_events("v2")
    events = requests.patient_get("patient: scheduled events", "v2", "scheduled-events")
    requests.patient_get("patient: event templates", "v2", "unscheduled-event-templates")
    requests.patient_get("patient: widgets of an event", "v2",
                         f"scheduled-events/{events.json[0]['id']}/widgets")
    requests.rename_widget(widgets.json["data"][0]["id"], "renamed")
    steps = {step.name: step for step in requests.steps}
    failed = [step for step in steps.values() if step.status != 200]
    if failed:
        raise RuntimeError(f"requests failed: {failed}")
    return steps


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("service")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("sizes", nargs="*", type=int, default=[10, 240, 2000])
    args = parser.parse_intermixed_args()
    service_process.SERVICE_BIN = args.service

    fixtures = {size: generated_design.generated_fixture(size) for size in args.sizes}
    with tempfile.TemporaryDirectory(prefix="request-bench-") as directory:
        root = Path(directory)
        (root / "fixture.json").write_text(json.dumps(fixtures[args.sizes[0]]))
        mongo = StandIn("mongo_standin.py")
        fake = StandIn("velmoran_fake.py", "--fixture", root / "fixture.json",
                       log=subprocess.DEVNULL)  # without a line per request
        service = service_process.Service(root / "service", {
            "service.logger-level": "4", "db.server-url": "127.0.0.1",
            "db.server-port": mongo.port, "edc-connector.velmoran.server-url": "127.0.0.1",
            "edc-connector.velmoran.server-port": fake.port})
        service.start()
        requests = StudyRequests(service.port, mongo.port)
        try:
            run_once(requests, fake.port, fixtures[args.sizes[0]])  # a warm-up
            results = {}
            for size in args.sizes:
                runs = [run_once(requests, fake.port, fixtures[size]) for _ in range(args.repeat)]
                results[size] = {name: (len(runs[-1][name].commands),
                                        statistics.median(r[name].seconds for r in runs) * 1000)
                                 for name in STEPS}
        finally:
            requests.close()
            service.stop()
            fake.stop()
            mongo.stop()

    print(f"requests through the service against the MongoDB stand-in, median of "
          f"{args.repeat} runs: MongoDB commands, milliseconds\n")
    header = "| request | " + " | ".join(f"{size} measurements" for size in args.sizes) + " |"
    print(header)
    print("|---|" + "---|" * len(args.sizes))
    for name in STEPS:
        cells = [f"{results[size][name][0]}, {results[size][name][1]:.0f} ms"
                 for size in args.sizes]
        print(f"| {name} | " + " | ".join(cells) + " |")
    if len(args.sizes) >= 3:
        middle, last = args.sizes[-2], args.sizes[-1]
        sync_growth = results[last]["sync"][1] / results[middle]["sync"][1]
        sync_to_import = results[last]["sync"][1] / results[last]["import"][1]
        print(f"\nsync from {middle} to {last} measurements: {sync_growth:.1f} times the time for "
              f"{last / middle:.1f} times the design (at most {2 * last / middle:.1f}); "
              f"sync of {last} measurements: {sync_to_import:.2f} times its import (at most 2)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
