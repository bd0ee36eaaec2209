#!/usr/bin/python3
"""Measures the requests of a study's life through the running service against the MongoDB
stand-in and the capture-server fake (both on loopback, plain HTTP): the MongoDB commands each
request costs, the service's processor time for it and its time, for generated designs of
several sizes (testing/generated_design.py). The service keeps its capture-server connections
open between reads (edc-connector.velmoran.keep-alive = KEEP_ALIVE seconds), as a deployment
near its capture server would: an import of 20,000 measurements makes about 3,000 reads, and a
connection of its own for each would add their set-up and close to every figure.

usage: request_bench.py SERVICE_BINARY [--floor FLOOR_BINARY] [--repeat N] [MEASUREMENTS ...]

Each repetition starts from empty databases: import v1, read the widget collection, synchronize
v1 into v2, read the widget collection again, then the patient app's lists on v2 (scheduled
events, read LIST_READS times, of which the read of median processor time counts; unscheduled-
event templates; the widgets of the first event), a JSON:API PATCH of one widget and a JSON:API
DELETE of v1's schedule with its elements and events, whose MongoDB commands are the same at
every size. Processor
times (user and system time of the service's process while the request ran,
which other work on the machine disturbs far less than the time a request takes) and times are
medians over the repetitions; the commands are the same in every repetition. Then how the
processor time of the import, the synchronization and the scheduled events grows from the
first size to the last: each at most 1.5 times as fast as the design, and the last size's
synchronization at most twice its import; and the scheduled events' processor time per 100 KB
of their reply at each size, at most 20 ms (for a reply of at least MEASURED_REPLY bytes: below
that the few milliseconds every list costs whatever it holds outweigh its bytes, and the line
says the bound is not applied). Last, the queries of each request that no index covers (the
MongoDB stand-in's count; each would read a whole collection on a real server): none. With
--floor (tests/bench/requests/FloorBench.cpp), the last repetition at each size keeps the
capture server's replies to the import and to the synchronization (the requests the fake
logged, sent to it again), the documents each stored (the version's documents in every
collection) and, for the synchronization, those it loaded of the version it follows (all but the
audit entries of its widgets, which the synchronization makes anew); the floor program's
least processor time of several runs on them is set beside the service's: at most 4 times the
floor (for a floor of at least MEASURED_FLOOR ms: below that the line says the bound is not
applied). Every bound is printed with its figure and "held" or "missed"; the exit status is 1 when
one is missed.

The benchmark runs on one processor, and with it everything it starts: the service, the
stand-ins and the floor program. A request waits for the capture server thousands of times, and
on a virtual machine each wake-up of a process waiting on another processor costs the process
that wakes it tens of microseconds (an interrupt to the other processor, a virtual processor
woken from its sleep); on one processor the exchange is a switch from one process to the other,
and the processor time measures the service's own work, not where the scheduler put its peers.
"""

import argparse
import json
import os
import struct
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
from study_requests import STUDY_DB, StudyRequests  # noqa: E402
from bson.codec_options import CodecOptions  # noqa: E402
from bson.raw_bson import RawBSONDocument  # noqa: E402

STEPS = ["import", "GET widget collection", "sync", "GET widget collection after sync",
         "patient: scheduled events", "patient: event templates", "patient: widgets of an event",
         "JSON:API PATCH of a widget", "JSON:API DELETE of a schedule"]
# v1's schedule, deleted last with its elements and events: its MongoDB commands are the same at
# every size (one per collection and key), whatever the events it takes.
CASCADE = "JSON:API DELETE of a schedule"


# The commands whose processor time is set beside the floor, and the bound.
FLOORED = ["import", "sync"]
TIMES_THE_FLOOR = 4
# The smallest floor, in milliseconds, the bound applies to: below it the command's fixed cost
# (its login check, lock, indexes and listing, whatever the design holds) outweighs the floor.
MEASURED_FLOOR = 10
# Runs of the work inside the floor program, of which the least processor time counts: the
# work is the same each time, and other programs only ever add to it.
FLOOR_RUNS = 12
# Seconds an idle capture-server connection is kept for the next read.
KEEP_ALIVE = 30


def run_once(requests, fake_port, fixture, marks=None):
    """One pass over the steps on empty databases; the steps by name. With marks, the number of
    requests the fake logged after the import and after the sync."""
    requests.mongo.admin.command("standinReset", 1)
    reset = urllib.request.Request(f"http://127.0.0.1:{fake_port}/__velmoran/reset",
                                   data=json.dumps(fixture).encode(), method="POST")
    with urllib.request.urlopen(reset, timeout=60) as reply:
        reply.read()
    requests.steps.clear()
    requests.login()
    requests.import_study("v1")
    if marks is not None:
        marks["import"] = len(fake_log(fake_port))
    requests.jsonapi("GET widget collection", "GET", "widget")
    requests.sync("v1", "v2")
    if marks is not None:
        marks["sync"] = len(fake_log(fake_port))
        # The versions as the import and the sync stored them, before any later request of the
        # run changes them (the DELETE takes v1's schedule).
        marks["documents"] = {version: b"".join(version_documents(requests, version))
                              for version in ("v1", "v2")}
        marks["documents"]["v1-loaded"] = b"".join(version_documents(requests, "v1", SYNC_LOADS))
    widgets = requests.jsonapi("GET widget collection after sync", "GET", "widget")
    requests.enable_events("v2")
    for _ in range(LIST_READS):
        events = requests.patient_get(LISTED, "v2", "scheduled-events")
    requests.patient_get("patient: event templates", "v2", "unscheduled-event-templates")
    requests.patient_get("patient: widgets of an event", "v2",
                         f"scheduled-events/{events.json[0]['id']}/widgets")
    requests.rename_widget(widgets.json["data"][0]["id"], "renamed")
    schedule = requests.mongo[STUDY_DB].schedule.find_one({"_version.id": requests.versions["v1"]})
    requests.jsonapi(CASCADE, "DELETE", f"schedule/{schedule['_id']}")
    steps = {step.name: step for step in requests.steps}
    lists = sorted((step for step in requests.steps if step.name == LISTED),
                   key=lambda step: step.cpu_seconds)
    steps[LISTED] = lists[len(lists) // 2]
    failed = [step for step in requests.steps if step.status not in (200, 204)]
    if failed:
        raise RuntimeError(f"requests failed: {failed}")
    return steps


GROWING = ["import", "sync", "patient: scheduled events"]
# The patient's list costs what its reply holds: at most this much processor time per 100 KB.
LISTED = "patient: scheduled events"
# Reads of the list per run, of which the one of median processor time counts: a read of about
# 10 ms, timed once, moves by a third between reads on a busy machine.
LIST_READS = 5
CPU_PER_100KB = 20
# The smallest reply the bound per 100 KB applies to.
MEASURED_REPLY = 50_000


def verdict(within):
    """The word a bound's line ends with."""
    return "held" if within else "missed"


def fake_log(fake_port):
    """The requests the capture-server fake logged since its reset."""
    with urllib.request.urlopen(f"http://127.0.0.1:{fake_port}/__velmoran/requests",
                                timeout=60) as reply:
        return json.load(reply)


def replayed(fake_port, entry):
    """The fake's reply to a logged request sent again: a design read answers as before."""
    target = entry["path"] + ("?" + entry["query"] if entry["query"] else "")
    headers = {name: value for name, value in entry["headers"] if name.lower() == "content-type"}
    request = urllib.request.Request(f"http://127.0.0.1:{fake_port}{target}",
                                     data=entry["body"].encode(), headers=headers,
                                     method=entry["method"])
    with urllib.request.urlopen(request, timeout=60) as reply:
        return reply.read()


# What a synchronization loads of the version it follows, beside the version's id, by
# collection: its widgets' audit entries are left out.
SYNC_LOADS = {"audit-log": {"_link.type": {"$ne": "widget"}}}


def version_documents(requests, version, conditions=None):
    """The BSON of the version's documents in every collection of the study, each collection's
    documents limited by its query in conditions."""
    database = requests.mongo.get_database(
        STUDY_DB, codec_options=CodecOptions(document_class=RawBSONDocument))
    for name in sorted(database.list_collection_names()):
        query = {"_version.id": requests.versions[version], **(conditions or {}).get(name, {})}
        for document in database[name].find(query):
            yield document.raw


def floor_milliseconds(binary, fake_port, marks, directory):
    """The floor program's processor time on the replies and the documents of the last run's
    import and sync, by command: the least of FLOOR_RUNS runs of its work."""
    log = fake_log(fake_port)
    spans = {"import": log[:marks["import"]], "sync": log[marks["import"]:marks["sync"]]}
    # The version each command stored, and what it loaded first.
    versions = {"import": ("v1", None), "sync": ("v2", "v1-loaded")}
    floors = {}
    for name in FLOORED:
        replies = directory / f"{name}-replies"
        replies.write_bytes(b"".join(struct.pack("<I", len(body)) + body
                                     for body in (replayed(fake_port, e) for e in spans[name])))
        arguments = [binary, "--runs", str(FLOOR_RUNS), replies]
        for version in versions[name]:
            if version is not None:
                documents = directory / f"{name}-{version}.bson"
                documents.write_bytes(marks["documents"][version])
                arguments.append(documents)
        done = subprocess.run(arguments, check=True, capture_output=True, text=True)
        floors[name] = float(done.stdout) * 1000
        floors[name + " inputs"] = (f"{len(spans[name])} replies, "
                                    + ", ".join(f"{Path(a).name} {Path(a).stat().st_size // 1000} KB"
                                                for a in arguments[4:]))
    return floors


def measure(service_binary, sizes, repeat, floor_binary=None):
    """The steps' commands, median processor and wall seconds by size; the most queries no
    index covered in a repetition, by size and step; and with floor_binary the floor of the
    import and the sync by size, in milliseconds."""
    service_process.SERVICE_BIN = str(Path(service_binary).resolve())
    fixtures = {size: generated_design.generated_fixture(size) for size in sizes}
    with tempfile.TemporaryDirectory(prefix="request-bench-") as directory:
        root = Path(directory)
        (root / "fixture.json").write_text(json.dumps(fixtures[sizes[0]]))
        mongo = StandIn("mongo_standin.py")
        fake = StandIn("velmoran_fake.py", "--fixture", root / "fixture.json",
                       log=subprocess.DEVNULL)  # without a line per request
        service = service_process.Service(root / "service", {
            "service.logger-level": "4", "db.server-url": "127.0.0.1",
            "db.server-port": mongo.port, "edc-connector.velmoran.server-url": "127.0.0.1",
            "edc-connector.velmoran.server-port": fake.port,
            "edc-connector.velmoran.keep-alive": str(KEEP_ALIVE)})
        service.start()
        requests = StudyRequests(service.port, mongo.port, service_pid=service.process.pid)
        try:
            run_once(requests, fake.port, fixtures[sizes[0]])  # a warm-up
            results, uncovered, floors, marks = {}, {}, {} if floor_binary else None, {}
            for size in sizes:
                runs = [run_once(requests, fake.port, fixtures[size],
                                 marks if floor_binary and run == repeat - 1 else None)
                        for run in range(repeat)]
                uncovered[size] = {name: max(r[name].uncovered for r in runs) for name in STEPS}
                results[size] = {
                    name: (len(runs[-1][name].commands),
                           statistics.median(r[name].cpu_seconds for r in runs) * 1000,
                           statistics.median(r[name].seconds for r in runs) * 1000,
                           len(runs[-1][name].body))
                    for name in STEPS}
                if floor_binary:
                    floors[size] = floor_milliseconds(floor_binary, fake.port, marks, root)
        finally:
            requests.close()
            service.stop()
            fake.stop()
            mongo.stop()
    return results, uncovered, floors


def report(results, sizes, repeat):
    """Prints the table, the list's cost per 100 KB and the growth; False when one exceeds its
    bound."""
    print(f"requests through the service against the MongoDB stand-in, median of {repeat} "
          f"run(s), capture-server connections kept alive for {KEEP_ALIVE} s: MongoDB commands, "
          f"the service's processor time, the request's time\n")
    print("| request | " + " | ".join(f"{size} measurements" for size in sizes) + " |")
    print("|---|" + "---|" * len(sizes))
    for name in STEPS:
        cells = [f"{commands}, {cpu:.0f} ms CPU, {wall:.0f} ms"
                 for commands, cpu, wall, _ in (results[size][name] for size in sizes)]
        print(f"| {name} | " + " | ".join(cells) + " |")
    within = True
    print(f"\n{LISTED}: the service's processor time per 100 KB of the reply "
          f"(at most {CPU_PER_100KB} ms for a reply of {MEASURED_REPLY // 1000} KB or more):")
    for size in sizes:
        _, cpu, _, reply = results[size][LISTED]
        per_100kb = cpu / (reply / 100_000)
        figure = f"{per_100kb:.1f} ms ({cpu:.0f} ms CPU, reply {reply / 1000:.0f} KB)"
        if reply < MEASURED_REPLY:
            print(f"  {size} measurements: {figure}: reply too small to measure, bound not "
                  f"applied")
            continue
        held = per_100kb <= CPU_PER_100KB
        within &= held
        print(f"  {size} measurements: {figure}: {verdict(held)}")
    cascade = [results[size][CASCADE][0] for size in sizes]
    held = len(set(cascade)) == 1
    within &= held
    print(f"\n{CASCADE}: MongoDB commands at " + ", ".join(
        f"{size} measurements {commands}" for size, commands in zip(sizes, cascade))
        + f" (the same at every size): {verdict(held)}")
    if len(sizes) < 2:
        return within
    first, last = sizes[0], sizes[-1]
    design = last / first
    print(f"\nprocessor time from {first} to {last} measurements ({design:.1f} times the design; "
          f"at most {1.5 * design:.1f} times the time):")
    for name in GROWING:
        # At least a millisecond each, so that an idle step cannot divide by zero.
        growth = max(results[last][name][1], 1) / max(results[first][name][1], 1)
        held = growth <= 1.5 * design
        within &= held
        print(f"  {name}: {growth:.1f} times: {verdict(held)}")
    sync_to_import = results[last]["sync"][1] / max(results[last]["import"][1], 1)
    held = sync_to_import <= 2
    within &= held
    print(f"sync of {last} measurements: {sync_to_import:.2f} times its import's processor time "
          f"(at most 2): {verdict(held)}")
    return within


def report_floors(results, sizes, floors):
    """Prints the import's and the sync's processor time against their floor at each size;
    False when one exceeds its bound."""
    print(f"\nprocessor time against a floor on the same inputs (expat copying what the "
          f"capture server's replies hold, libbson decoding and appending typed every value "
          f"stored, and for the sync decoding the version it loads; the least of {FLOOR_RUNS} "
          f"runs; at most {TIMES_THE_FLOOR} times):")
    within = True
    for size in sizes:
        for name in FLOORED:
            cpu = results[size][name][1]
            floor = floors[size][name]
            times = cpu / max(floor, 1)
            figure = (f"  {name} of {size} measurements: {cpu:.0f} ms CPU, floor {floor:.0f} ms "
                      f"({floors[size][name + ' inputs']}), {times:.1f} times")
            if floor < MEASURED_FLOOR:
                print(f"{figure}: floor too small to measure, bound not applied")
                continue
            held = times <= TIMES_THE_FLOOR
            within &= held
            print(f"{figure}: {verdict(held)}")
    return within


def report_uncovered(uncovered, sizes):
    """Prints the queries per request that no index covers; False when there is one."""
    print(f"\nqueries no index covers at {' and '.join(map(str, sizes))} measurements (each "
          f"reads a whole collection on a real MongoDB; none at all):")
    within = True
    for name in STEPS:
        held = all(uncovered[size][name] == 0 for size in sizes)
        within &= held
        print(f"  {name}: " + ", ".join(str(uncovered[size][name]) for size in sizes)
              + f": {verdict(held)}")
    return within


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("service")
    parser.add_argument("--floor")
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("sizes", nargs="*", type=int, default=[2000, 20000])
    args = parser.parse_intermixed_args()
    sizes = sorted(args.sizes)
    print(f"load average at the start: {' '.join(f'{load:.1f}' for load in os.getloadavg())}")
    processor = max(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {processor})
    print(f"the service, the stand-ins and the floor program all on processor {processor}")
    results, uncovered, floors = measure(args.service, sizes, args.repeat, args.floor)
    within = report(results, sizes, args.repeat)
    if floors is not None:
        within &= report_floors(results, sizes, floors)
    within &= report_uncovered(uncovered, sizes)
    print(f"\nload average at the end: {' '.join(f'{load:.1f}' for load in os.getloadavg())}")
    print("every bound held" if within else "a bound was missed")
    return 0 if within else 1


if __name__ == "__main__":
    sys.exit(main())
