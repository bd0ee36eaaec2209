"""The requests of a study's life, sent to a running service one by one, each with the MongoDB
commands it cost: the staff's import, widget list, synchronization and an edit of one widget,
and the patient app's lists. Shared by the benchmark of those requests and the test of their
command counts; both run the service against the MongoDB stand-in and the capture-server fake
with a generated design (generated_design.py) or the demo's.

The commands are read from the stand-in's command log (a test control), so they count what a
remote server would have to answer, whatever the machine; so are the service's queries that no
index covers (the stand-in's rule: an index whose first key the filter bounds), each of which a
real MongoDB would answer by reading a whole collection.
"""

import http.client
import json
import os
import ssl
import time

import pymongo

STUDY_DB = "PRO_DEMO1"
PROTOCOL = "DEMO-1"
STAFF = ("designer", "design+pw")
PATIENT = ("DEMO-1-0002", "demo-0002")
JSON = "application/json"
JSONAPI = "application/vnd.api+json"
LEASES = "study-lease"


class Step:
    """One request as sent: its reply and what it cost (cpu_seconds: the service's processor
    time meanwhile, when the service's process was named; uncovered: how many of the service's
    queries no index covered)."""

    uncovered = 0

    def __init__(self, name, status, body, commands, seconds, cpu_seconds=None):
        self.name, self.status, self.body = name, status, body
        self.commands, self.seconds, self.cpu_seconds = commands, seconds, cpu_seconds

    @property
    def json(self):
        return json.loads(self.body)

    def connections(self):
        return {command.get("connection") for command in self.commands}

    def __repr__(self):
        return f"{self.name}: {self.status}, {len(self.commands)} commands"


def process_cpu_seconds(pid):
    """The user and system processor time of a process and all its threads so far, in
    nanoseconds' resolution from the process's CPU clock: /proc's counts come in ticks of 10 ms,
    as long as a small request takes."""
    try:
        # Linux's clock id of another process's CPU time (MAKE_PROCESS_CPUCLOCK, CPUCLOCK_SCHED).
        return time.clock_gettime(((~pid) << 3) | 2)
    except OSError:
        with open(f"/proc/{pid}/stat", encoding="ascii") as stream:
            fields = stream.read().rpartition(")")[2].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class StudyRequests:
    """Requests to the service on `port` (HTTPS when ca_file is given), with the stand-in on
    `mongo_port`. Each request goes on a connection of its own; steps are kept in `steps`.
    With service_pid, each step also takes the service's processor time."""

    def __init__(self, port, mongo_port, ca_file=None, staff=STAFF, patient=PATIENT,
                 service_pid=None):
        self.port = port
        self.service_pid = service_pid
        self.context = ssl.create_default_context(cafile=ca_file) if ca_file else None
        self.mongo = pymongo.MongoClient("127.0.0.1", mongo_port, serverSelectionTimeoutMS=5000)
        self.staff, self.patient = staff, patient
        self.steps = []
        self.token = None
        self.versions = {}

    def close(self):
        self.mongo.close()

    def command_log(self):
        """The commands since the last read, without those of the study's lease: every write
        takes and gives it up alike, and its renewals come with the time a command runs, not
        with the size of the study."""
        return [command for command in self.mongo.admin.command("standinCommandLog", 1)["commands"]
                if command.get("collection") != LEASES]

    def uncovered_queries(self):
        """How many of the service's queries (libmongoc's) no index covered since the last
        call."""
        return self.mongo.admin.command("standinUncoveredQueries", driver="mongoc")["count"]

    def send(self, name, method, path, body=None, token=None, content_type=JSON):
        headers = {}
        if token is not None:
            headers["Auth-Token"] = token
        if body is not None:
            body = json.dumps(body)
            headers["Content-Type"] = content_type
        if self.context:
            connection = http.client.HTTPSConnection("127.0.0.1", self.port,
                                                     context=self.context, timeout=300)
        else:
            connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=300)
        self.command_log()  # what came before is not this request's
        self.uncovered_queries()
        cpu = process_cpu_seconds(self.service_pid) if self.service_pid else None
        try:
            start = time.perf_counter()
            connection.request(method, path, body=body, headers=headers)
            response = connection.getresponse()
            payload = response.read()
            seconds = time.perf_counter() - start
        finally:
            connection.close()
        if cpu is not None:
            cpu = process_cpu_seconds(self.service_pid) - cpu
        step = Step(name, response.status, payload, self.command_log(), seconds, cpu)
        step.uncovered = self.uncovered_queries()
        self.steps.append(step)
        return step

    # The study team.

    def login(self):
        step = self.send("login", "POST", "/api/config/session",
                         {"data": {"username": self.staff[0], "password": self.staff[1]}})
        self.token = step.json["success"]["session-id"]
        return step

    def import_study(self, version):
        step = self.send("import", "POST", "/api/config/studies",
                         {"data": {"study-id": PROTOCOL, "study-name": version}}, self.token)
        self.versions[version] = step.json["success"]["version-id"]
        return step

    def copy(self, source, version):
        return self.version_command("copy", source, version)

    def sync(self, source, version):
        return self.version_command("sync", source, version)

    def version_command(self, command, source, version):
        step = self.send(command, "GET", f"/api/config/{command}?study-id={STUDY_DB}"
                         f"&version-id={self.versions[source]}&to={version}", token=self.token)
        self.versions[version] = step.json["success"]["version-id"]
        return step

    def jsonapi(self, name, method, path, data=None):
        body = None if data is None else {"data": data}
        return self.send(name, method, f"/api/config/studies/{STUDY_DB}/{path}", body,
                         self.token, JSONAPI)

    def rename_widget(self, widget_id, name):
        return self.jsonapi("JSON:API PATCH of a widget", "PATCH", f"widget/{widget_id}",
                            {"type": "widget", "id": widget_id, "attributes": {"name": name}})

    def enable_events(self, version):
        """Turns the version's events on in MongoDB itself (the app shows enabled ones only)."""
        for collection in ("scheduled-event", "unscheduled-event"):
            self.mongo[STUDY_DB][collection].update_many(
                {"_version.id": self.versions[version]}, {"$set": {"enabled": True}})

    # The patient app.

    def patient_token(self, version):
        return (f"patient-id={self.patient[0]};patient-password={self.patient[1]};"
                f"study-id={STUDY_DB};version-id={self.versions[version]}")

    def patient_get(self, name, version, path):
        return self.send(name, "GET", "/api/patient/" + path, token=self.patient_token(version))
