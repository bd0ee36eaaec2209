#!/usr/bin/python3
"""Measures the service's memory around JSON:API reads of a large study's widget collection,
against the MongoDB stand-in and the capture-server fake on loopback (plain HTTP), with a
generated design (testing/generated_design.py).

usage: memory_bench.py SERVICE_BINARY [--readers N] [--idle SECONDS] [--given-back] [MEASUREMENTS]

The study team imports the design (default 16,000 measurements) and synchronizes the version
into a second one, so that the collection holds the widgets of both; the service's resident
memory once it is idle after that is the baseline. The peaks of the import and the sync are
shown above the memory the service held when idle after its start. Then one read of the widget collection, whose peak
is the high-water mark of the resident memory (reset before the read) above the baseline;
then N reads at once (default 4), and the resident memory above the baseline once the service
has been idle for the given seconds (default 5) after them. Both are shown in MiB and as a
multiple of the reply's bytes: the first at most 4, the second at most 2. Last, with the
events enabled, N lists of the patient's scheduled events at once, and what the service holds
above its idle memory before them once it has been idle again: at most 50 MiB. Then N photos
of 12 MB at once, each written as a measurement's value (the Base64 text, a body of 16 MB),
their peak above the service's memory before them (the high-water mark of its resident memory,
reset before them): at most 3 times their bodies; and what the service holds once it has been
idle again above its memory before them: at most 2 photos' bodies. Every bound is printed with
its figure and "held" or "missed". A reply other than 200 is counted on its line and fails the run; such a
reply's text, and the folder the service's log of such a run (or of one that broke off) is kept
in, with its error lines, are shown on standard error. With --given-back the run is judged by
what the service gives back and by the one read's peak, as ctest's memory_bounds runs it: the
photos' peak is shown but not judged, since it depends on how far the requests at once overlap,
which a busy machine of two cores decides.
"""

import argparse
import base64
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[2] / "testing"))

import generated_design  # noqa: E402
import service_process  # noqa: E402
from standin_process import StandIn  # noqa: E402
from study_requests import STUDY_DB, StudyRequests  # noqa: E402

MIB = 1 << 20
# What the lists of the patient's events may leave held, whatever the study's size.
LISTS_HELD_MIB = 50
# The service's log lines name their priority, so that those of a failed run can be picked out.
LOG_PATTERN = "%Y-%m-%d %H:%M:%S.%i %p [%I] %s: %t"
# How many of a failed run's error lines are shown; the whole log is kept.
ERROR_LINES_SHOWN = 40
# A phone's photo: its Base64 text is the largest body a value write takes (16 MiB).
PHOTO_BYTES = 12_000_000


def status_kib(pid, field):
    """A field of /proc/PID/status in KiB ("VmRSS", "VmHWM")."""
    with open(f"/proc/{pid}/status", encoding="ascii") as stream:
        for line in stream:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def reset_peak(pid):
    """Starts the high-water mark of the resident memory anew from what is resident now."""
    with open(f"/proc/{pid}/clear_refs", "w", encoding="ascii") as stream:
        stream.write("5")


def settled_rss(pid, seconds):
    """The resident memory after seconds without requests."""
    time.sleep(seconds)
    return status_kib(pid, "VmRSS") * 1024


def call(port, method, path, token, body=None):
    """The status and the reply of a request with the token, on a connection of its own.
    Without the stand-in's command log: a busy stand-in would keep a client waiting for it
    longer than the reads."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    headers = {"Auth-Token": token}
    if body is not None:
        headers["Content-Type"] = "application/json"
    try:
        connection.request(method, path, body=body, headers=headers)
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def held_after(pid, count, request, seconds, peak=None):
    """Runs request() on count threads at once; the resident memory after seconds without
    requests (with peak, that and what peak() gives once the requests are answered), and the
    replies other than 200 by status. The first reply of each such status is shown on standard
    error: it says why."""
    replies = []
    threads = [threading.Thread(target=lambda: replies.append(request())) for _ in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    highest = peak() if peak else None
    failed = {}
    for status, body in replies:
        if status != 200 and status not in failed:
            print(f"a reply {status}: {body[:2000].decode(errors='replace')}", file=sys.stderr)
        if status != 200:
            failed[status] = failed.get(status, 0) + 1
    held = settled_rss(pid, seconds)
    return ((held, highest) if peak else held), failed


def failures(failed):
    """The replies other than 200 for a line of the report."""
    return "".join(f", {count} answered {status}" for status, count in sorted(failed.items()))


def keep_log(service):
    """Copies the log of a failed run out of the run's temporary folder, which goes with the
    run, and shows its error lines on standard error."""
    kept = Path(tempfile.mkdtemp(prefix="memory-bench-log-"))
    shutil.copytree(service.log_directory, kept, dirs_exist_ok=True)
    errors = [line for path in sorted(kept.iterdir()) for line in
              path.read_text(errors="replace").splitlines()
              if " Error " in line or " Critical " in line or " Fatal " in line]
    print(f"the service's log is kept in {kept}; {len(errors)} error lines"
          f"{', the last ones:' if errors else ''}", file=sys.stderr)
    for line in errors[-ERROR_LINES_SHOWN:]:
        print(line, file=sys.stderr)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("service")
    parser.add_argument("--readers", type=int, default=4)
    parser.add_argument("--idle", type=float, default=5)
    parser.add_argument("--given-back", action="store_true",
                        help="judge the memory given back, not the photos' peak")
    parser.add_argument("measurements", nargs="?", type=int, default=16000)
    args = parser.parse_intermixed_args()
    service_process.SERVICE_BIN = str(Path(args.service).resolve())

    with tempfile.TemporaryDirectory(prefix="memory-bench-") as directory:
        root = Path(directory)
        (root / "fixture.json").write_text(
            json.dumps(generated_design.generated_fixture(args.measurements)))
        mongo = StandIn("mongo_standin.py")
        fake = StandIn("velmoran_fake.py", "--fixture", root / "fixture.json",
                       log=subprocess.DEVNULL)
        # The stand-in and the fake, one Python process each, answer late while they work
        # through the commands and exchanges of requests at once: the stand-in runs one command
        # at a time, so that under eight lists of a large study on a busy machine a reply may
        # come more than a minute late. The driver's heartbeat (its connect time-out), its wait
        # for a reply (the socket time-out, 40 s unless the URI sets it, after which a list
        # failed with a 500) and the capture-server exchanges wait long enough for that.
        service = service_process.Service(root / "service", {
            "service.logger-level": "4", "service.logger-pattern": LOG_PATTERN,
            "db.server-url": f"mongodb://127.0.0.1:{mongo.port}/"
                             "?connectTimeoutMS=60000&socketTimeoutMS=600000",
            "db.server-port": mongo.port, "edc-connector.velmoran.server-url": "127.0.0.1",
            "edc-connector.velmoran.server-port": fake.port,
            "edc-connector.velmoran.timeout": 600})
        service.start()
        pid = service.process.pid
        requests = StudyRequests(service.port, mongo.port)
        failed = True
        try:
            requests.login()
            started = settled_rss(pid, 1)
            peaks = {}
            for name, command in (("import", lambda: requests.import_study("v1")),
                                  ("sync", lambda: requests.sync("v1", "v2"))):
                reset_peak(pid)
                assert command().status == 200, name
                peaks[name] = status_kib(pid, "VmHWM") * 1024 - started
            idle = settled_rss(pid, args.idle)

            reset_peak(pid)
            one = requests.jsonapi("GET widget collection", "GET", "widget")
            assert one.status == 200, one
            peak = status_kib(pid, "VmHWM") * 1024 - idle
            reply = len(one.body)

            held, reads_failed = held_after(
                pid, args.readers,
                lambda: call(service.port, "GET", f"/api/config/studies/{STUDY_DB}/widget",
                             requests.token),
                args.idle)
            held -= idle

            requests.enable_events("v2")
            lists_idle = settled_rss(pid, args.idle)
            listed = requests.patient_get("list", "v2", "scheduled-events")
            assert listed.status == 200, listed
            lists_held, lists_failed = held_after(
                pid, args.readers,
                lambda: call(service.port, "GET", "/api/patient/scheduled-events",
                             requests.patient_token("v2")),
                args.idle)

            widgets = requests.patient_get(
                "widgets", "v2", f"scheduled-events/{listed.json[0]['id']}/widgets")
            assert widgets.status == 200, widgets
            shown = next(widget for widget in widgets.json if widget["measurements"])
            measurement = shown["measurements"][0]["id"]
            photo = json.dumps({"value": base64.b64encode(os.urandom(PHOTO_BYTES)).decode(),
                                "mime-type": "image/jpeg"}).encode()
            photos_before = status_kib(pid, "VmRSS") * 1024
            reset_peak(pid)
            photos_held, photos_failed = held_after(
                pid, args.readers,
                lambda: call(service.port, "PATCH", f"/api/patient/measurements/{measurement}",
                             requests.patient_token("v2"), photo),
                args.idle, lambda: status_kib(pid, "VmHWM") * 1024 - photos_before)
            photos_peak = photos_held[1]
            photos_held = photos_held[0] - lists_held
            lists_held -= lists_idle
            failed = bool(reads_failed or lists_failed or photos_failed)
        finally:
            requests.close()
            service.stop()
            fake.stop()
            mongo.stop()
            if failed:
                keep_log(service)

    print(f"service idle at start {started / MIB:.0f} MiB; peak above it: import "
          f"{peaks['import'] / MIB:.0f} MiB, sync {peaks['sync'] / MIB:.0f} MiB")
    print(f"widget collection of two versions of {args.measurements} measurements: reply "
          f"{reply / MIB:.1f} MiB; service idle after the import and the sync {idle / MIB:.0f} MiB")
    bounds = [peak <= 4 * reply, held <= 2 * reply, lists_held <= LISTS_HELD_MIB * MIB,
              photos_peak <= 3 * args.readers * len(photo), photos_held <= 2 * len(photo)]
    verdicts = ["held" if within else "missed" for within in bounds]
    if args.given_back:
        verdicts[3] = "not judged"
        bounds[3] = True
    print(f"one read: peak {peak / MIB:.0f} MiB above idle, {peak / reply:.1f} times the reply "
          f"(at most 4): {verdicts[0]}")
    print(f"{args.readers} reads at once, then {args.idle:.0f} s idle: {held / MIB:.0f} MiB above "
          f"idle, {held / reply:.1f} times the reply (at most 2): {verdicts[1]}"
          f"{failures(reads_failed)}")
    print(f"{args.readers} lists of the patient's scheduled events at once (reply "
          f"{len(listed.body) / 1024:.0f} KiB), then {args.idle:.0f} s idle: "
          f"{lists_held / MIB:.0f} MiB above idle (at most {LISTS_HELD_MIB}): {verdicts[2]}"
          f"{failures(lists_failed)}")
    print(f"{args.readers} photos of {PHOTO_BYTES / 1e6:.0f} MB at once (body "
          f"{len(photo) / MIB:.1f} MiB): peak {photos_peak / MIB:.0f} MiB above the memory "
          f"before them, {photos_peak / (args.readers * len(photo)):.1f} times their bodies "
          f"(at most 3): {verdicts[3]}; then {args.idle:.0f} s idle: {photos_held / MIB:.0f} "
          f"MiB above idle, {photos_held / len(photo):.1f} times the body (at most 2): "
          f"{verdicts[4]}{failures(photos_failed)}")
    print(f"load average at the end: {' '.join(f'{load:.1f}' for load in os.getloadavg())}")
    within = all(bounds) and not reads_failed and not lists_failed and not photos_failed
    print("every bound held" if within else "a bound was missed or a request failed")
    return 0 if within else 1


if __name__ == "__main__":
    sys.exit(main())
