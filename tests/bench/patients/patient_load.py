#!/usr/bin/python3
"""Load benchmark of the deployed shape: N patients at once through the nginx site of
packaging/ (testing/front_proxy.py) in front of the service, against the MongoDB stand-in and
the capture-server fake, whose replies come after a delay (--reply-delay). Every patient comes
from 127.0.0.1, one client address, as patients behind a carrier's NAT or a hospital network
do. Each patient's app keeps one TLS connection and runs Validate, its scheduled events and a
value write in a loop,
waiting as long as a 503's Retry-After says. For each sizing (service.max-threads and
service.max-queued) it prints the 2xx replies per second with the median and 99th percentile
of their latency, the other replies by status, the requests that got no reply at all, and the
processor time each process used.

    patient_load.py --binary PATH [--patients 200] [--capture-delay 100] [--duration 20]
                    [--sizing NAME=THREADS/QUEUED ...] [--clients 4] [--proxy-workers 2]

scripts/bench --load runs it on a Release build with the demo's and the example properties'
sizings. A benchmark, not a test: it loads the machine for a minute or two.
"""

import argparse
import collections
import http.client
import json
import multiprocessing
import os
import ssl
import sys
import tempfile
import threading
import time
import urllib.parse
from pathlib import Path

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "testing"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e", "system"))

import certificates  # noqa: E402
from conftest import STAFF_PASSWORD, STAFF_USER, STUDY_DB, demo_fixture, many_patients  # noqa: E402
from front_proxy import FrontProxy  # noqa: E402
import service_process  # noqa: E402
from standin_process import StandIn  # noqa: E402

PROTOCOL = "DEMO-1"
JSONAPI = "application/vnd.api+json"


class Client:
    """Requests to the site on one kept-alive connection; tls: the files of
    certificates.make_certificates."""

    def __init__(self, port, tls, timeout=120):
        context = ssl.create_default_context(cafile=tls["ca_cert"])
        self.connection = http.client.HTTPSConnection("127.0.0.1", port, context=context,
                                                      timeout=timeout)

    def request(self, method, path, body=None, token=None, content_type="application/json"):
        headers = {}
        if token:
            headers["Auth-Token"] = token
        if body is not None:
            body = json.dumps(body)
            headers["Content-Type"] = content_type
        try:
            self.connection.request(method, path, body=body, headers=headers)
            response = self.connection.getresponse()
            data = response.read()
        except (OSError, http.client.HTTPException):
            self.connection.close()
            raise
        return response.status, response.getheader("Retry-After"), data

    def json(self, method, path, body=None, token=None, content_type="application/json"):
        """The reply's JSON; a 503 is asked again after its Retry-After."""
        status, retry_after, data = self.request(method, path, body, token, content_type)
        while status == 503:
            time.sleep(float(retry_after or 1))
            status, retry_after, data = self.request(method, path, body, token, content_type)
        if status not in (200, 201):
            raise RuntimeError(f"{method} {path}: {status} {data[:300]!r}")
        return json.loads(data)

    def close(self):
        self.connection.close()


def prepare_study(client):
    """The study team's steps of the demo tour: login, import, the active version and every
    event enabled. Returns the version id."""
    login = client.json("POST", "/api/config/session",
                        {"data": {"username": STAFF_USER, "password": STAFF_PASSWORD}})
    token = login["success"]["session-id"]
    version = client.json("POST", "/api/config/studies",
                          {"data": {"study-id": PROTOCOL, "study-name": "v1"}},
                          token)["success"]["version-id"]
    study = client.json("GET", f"/api/config/studies/{STUDY_DB}", token=token)["data"]["id"]
    client.json("PATCH", f"/api/config/studies/{STUDY_DB}/study/{study}/_active-version",
                {"data": {"type": "version", "id": version}}, token, JSONAPI)
    for kind in ("scheduled-event", "unscheduled-event"):
        for event in client.json("GET", f"/api/config/studies/{STUDY_DB}/{kind}",
                                 token=token)["data"]:
            client.json("PATCH", f"/api/config/studies/{STUDY_DB}/{kind}/{event['id']}",
                        {"data": {"type": kind, "id": event["id"],
                                  "attributes": {"enabled": True}}}, token, JSONAPI)
    return version


def patient_token(n, version):
    return (f"patient-id=P-{n:03d};patient-password=pw-{n};study-id={STUDY_DB};"
            f"version-id={version}")


def note_measurement(client, token):
    """The id of the NOTE measurement of the patient's event WEEK-1, which the loop writes."""
    events = client.json("GET", "/api/patient/scheduled-events", token=token)
    week = next(e for e in events if e["name"] == "WEEK-1")
    widgets = client.json("GET", f"/api/patient/scheduled-events/{week['id']}/widgets",
                          token=token)
    return next(w for w in widgets if w["name"] == "NOTE")["measurements"][0]["id"]


def patient_loop(port, tls, patient, token, measurement, barrier, duration, results):
    """One patient's app: its loop of three requests until the duration has passed."""
    client = Client(port, tls)
    latencies, statuses, errors = [], collections.Counter(), 0
    steps = [("GET", "/api/patient/Validate", None),
             ("GET", "/api/patient/scheduled-events", None),
             ("PATCH", f"/api/patient/measurements/{urllib.parse.quote(measurement)}", True)]
    barrier.wait()
    end = time.monotonic() + duration
    count = 0
    while time.monotonic() < end:
        for method, path, write in steps:
            count += 1
            body = {"value": f"note {patient} {count}"} if write else None
            started = time.monotonic()
            try:
                status, retry_after, _ = client.request(method, path, body, token)
            except (OSError, http.client.HTTPException):
                errors += 1
                continue
            if 200 <= status < 300:
                latencies.append(time.monotonic() - started)
            statuses[status] += 1
            if status == 503:
                time.sleep(float(retry_after or 1))
            if time.monotonic() >= end:
                break
    client.close()
    results.append((latencies, statuses, errors))


def client_process(port, tls, work, barrier, duration, queue):
    """The patients of one client process, a thread each; puts the merged results."""
    results = []
    threads = [threading.Thread(target=patient_loop, args=(port, tls, n, token, measurement,
                                                           barrier, duration, results))
               for n, token, measurement in work]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    latencies, statuses, errors = [], collections.Counter(), 0
    for part_latencies, part_statuses, part_errors in results:
        latencies += part_latencies
        statuses += part_statuses
        errors += part_errors
    queue.put((latencies, dict(statuses), errors))


def run_load(port, tls, patients, duration, clients):
    """(2xx replies per second, their p50 and p99, the other replies by status, requests
    without a reply) of one run."""
    barrier = multiprocessing.Barrier(len(patients))
    queue = multiprocessing.Queue()
    shares = [patients[i::clients] for i in range(clients)]
    processes = [multiprocessing.Process(target=client_process,
                                         args=(port, tls, share, barrier, duration, queue))
                 for share in shares if share]
    for process in processes:
        process.start()
    latencies, statuses, errors = [], collections.Counter(), 0
    for _ in processes:
        part_latencies, part_statuses, part_errors = queue.get()
        latencies += part_latencies
        statuses.update(part_statuses)
        errors += part_errors
    for process in processes:
        process.join()
    latencies.sort()

    def percentile(share):
        return latencies[min(len(latencies) - 1, int(share * len(latencies)))] if latencies else 0

    refused = {status: count for status, count in statuses.items() if not 200 <= status < 300}
    return len(latencies) / duration, percentile(0.5), percentile(0.99), refused, errors


def cpu_seconds(pid):
    """User and system time of a process and of its living children (nginx's workers)."""
    ticks = os.sysconf("SC_CLK_TCK")
    total = 0.0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stream:
                fields = stream.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(entry) == pid or int(fields[1]) == pid:
            total += (int(fields[11]) + int(fields[12])) / ticks
    return total


def sizing(text):
    name, _, numbers = text.partition("=")
    threads, _, queued = numbers.partition("/")
    return name, int(threads), int(queued)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--patients", type=int, default=200)
    parser.add_argument("--capture-delay", type=int, default=100, metavar="MS")
    parser.add_argument("--duration", type=int, default=20, metavar="SECONDS")
    parser.add_argument("--sizing", type=sizing, action="append", metavar="NAME=THREADS/QUEUED")
    parser.add_argument("--clients", type=int, default=4, help="client processes")
    parser.add_argument("--proxy-workers", type=int, default=2, help="nginx worker processes")
    parser.add_argument("--work-dir", default=None)
    args = parser.parse_args()
    service_process.SERVICE_BIN = os.path.abspath(args.binary)
    root = Path(args.work_dir or tempfile.mkdtemp(prefix="patient-load-"))
    root.mkdir(parents=True, exist_ok=True)
    tls = certificates.make_certificates(str(root / "tls"))
    fixture_path = root / "fixture.json"
    fixture_path.write_text(json.dumps(many_patients(demo_fixture(), args.patients)))

    print(f"{args.patients} patients, capture-server replies after {args.capture_delay} ms, "
          f"{args.duration} s per sizing")
    print("| sizing | service.max-threads | service.max-queued | 2xx/s | p50 | p99 | "
          "non-2xx | no reply |")
    print("|---|---|---|---|---|---|---|---|", flush=True)
    usage = []
    with open(root / "standins.log", "w") as log, \
            StandIn("mongo_standin.py", log=log) as mongo, \
            StandIn("velmoran_fake.py", "--fixture", fixture_path, "--reply-delay",
                    args.capture_delay / 1000, log=log) as fake:
        patients = None
        for name, threads, queued in args.sizing or [("demo", 16, 16)]:
            directory = root / f"{name}-{threads}-{queued}"
            (directory / "nginx").mkdir(parents=True, exist_ok=True)
            service = service_process.Service(directory / "service", {
                "service.max-threads": threads, "service.max-queued": queued,
                "db.server-url": "127.0.0.1", "db.server-port": mongo.port,
                "edc-connector.velmoran.server-url": "127.0.0.1",
                "edc-connector.velmoran.server-port": fake.port}).start()
            try:
                with FrontProxy(directory / "nginx", service.port, tls, service.root / "www",
                                workers=args.proxy_workers) as proxy:
                    patients = patients or prepare_patients(proxy.port, tls, args.patients)
                    processes = {"service": service.process.pid, "nginx": proxy.process.pid,
                                 "MongoDB stand-in": mongo.process.pid,
                                 "capture-server fake": fake.process.pid}
                    result, used = measured(processes, lambda: run_load(
                        proxy.port, tls, patients, args.duration, args.clients))
            finally:
                service.stop()
            print(row(name, threads, queued, result), flush=True)
            usage.append(f"{name}: " + ", ".join(f"{key} {seconds:.0f}"
                                                 for key, seconds in used.items()))
    print(f"Processor seconds used in the {args.duration} s of each sizing ({os.cpu_count()} "
          f"processors, load average {os.getloadavg()[0]:.1f} at the end):")
    for line in usage:
        print("  " + line)


def measured(processes, work):
    """work()'s result, and the processor seconds each of processes (name: pid) and the client
    processes used meanwhile."""
    before = {name: cpu_seconds(pid) for name, pid in processes.items()}
    children = os.times()
    result = work()
    used = {name: cpu_seconds(pid) - before[name] for name, pid in processes.items()}
    after = os.times()
    used["load clients"] = (after.children_user + after.children_system -
                            children.children_user - children.children_system)
    return result, used


def prepare_patients(port, tls, count):
    """The study, then (patient, token, measurement) of every patient, a few at a time."""
    client = Client(port, tls)
    version = prepare_study(client)
    client.close()
    patients = [None] * count

    def prepare(n):
        own = Client(port, tls)
        token = patient_token(n, version)
        patients[n] = (n, token, note_measurement(own, token))
        own.close()

    pending = list(range(count))
    while pending:
        batch = [threading.Thread(target=prepare, args=(n,)) for n in pending[:8]]
        pending = pending[8:]
        for thread in batch:
            thread.start()
        for thread in batch:
            thread.join()
    if None in patients:
        raise RuntimeError("a patient could not be prepared (see above)")
    return patients


def row(name, threads, queued, result):
    rate, p50, p99, refused, errors = result
    others = str(sum(refused.values()))
    if refused:
        others += " (" + ", ".join(f"{count} x {status}"
                                   for status, count in sorted(refused.items())) + ")"
    return (f"| {name} | {threads} | {queued} | {rate:.0f} | {p50 * 1000:.0f} ms | "
            f"{p99 * 1000:.0f} ms | {others} | {errors} |")


if __name__ == "__main__":
    main()
