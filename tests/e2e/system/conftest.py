"""The whole system for the system tests: the MongoDB stand-in, the capture-server fake and the
local SMTP server from testing/, and the built service, all on 127.0.0.1, each on a port of its
own, over TLS with certificates made for the test run.

The credentials are unique markers (STAFF_PASSWORD, PATIENT_PASSWORD, SMTP_PASSWORD, ...), so
that a test can look for them wherever they must not appear. The capture-server fake starts
from the demo fixture with those passwords (see demo_fixture).
"""

import base64
import copy
import http.client
import json
import os
import ssl
import sys
import threading
import urllib.request
import xml.etree.ElementTree as ElementTree

import pytest

SOURCE_DIR = os.environ.get("TAVO_SOURCE_DIR",
                            os.path.abspath(os.path.join(os.path.dirname(__file__), "../../..")))
sys.path.insert(0, os.path.join(SOURCE_DIR, "testing"))
pytest.register_assert_rewrite("flows")

import certificates  # noqa: E402
import pymongo  # noqa: E402
from service_process import Service, election_environment, wait_until  # noqa: E402
from smtp_server import SmtpServer  # noqa: E402
from standin_process import StandIn  # noqa: E402

DEMO_FIXTURE = os.path.join(SOURCE_DIR, "testing", "fixtures", "velmoran_demo.json")
STAFF_USER = "designer"
STAFF_PASSWORD = "Staff-pw-5e1c9a"
PATIENT_ID = "DEMO-1-0001"          # not activated in the fixture
PATIENT_PASSWORD = "Patient-pw-77d2b0"
PATIENT_NEW_PASSWORD = "Patient-pw-3c8e41"
ACTIVE_PATIENT_ID = "DEMO-1-0002"   # activated, with ACTIVE_PATIENT_PASSWORD
ACTIVE_PATIENT_PASSWORD = "Patient-pw-b61f05"
SMTP_USER = "tavo-gateway"
SMTP_PASSWORD = "Smtp-pw-a94f12"
SMS_PASSWORD = "Sms-pw-0d7e33"
MARKERS = [STAFF_PASSWORD, PATIENT_PASSWORD, PATIENT_NEW_PASSWORD, ACTIVE_PATIENT_PASSWORD,
           SMTP_PASSWORD, SMS_PASSWORD]
STUDY_DB = "PRO_DEMO1"   # the database the demo protocol (record id pro.demo1) is stored in
AUDIT_DB, AUDIT_COLLECTION = "AUDIT", "audit-log"
JSONAPI = "application/vnd.api+json"
# The fields of the study document that name the newest taking of the study's lock (its fence):
# the lock's bookkeeping, raised by every write request, left out where a test compares what the
# study holds.
FENCE_FIELDS = ("_fence-epoch", "_fence-holder")


def without_fence(document):
    """The document (a dict as pymongo reads it) without the fence fields; None stays None."""
    if document is None:
        return None
    return {key: value for key, value in document.items() if key not in FENCE_FIELDS}


def demo_fixture():
    """The demo fixture with the marker passwords; every scheduled occasion of the
    not-yet-activated patient is open, so that its events hold every kind of value."""
    with open(DEMO_FIXTURE, encoding="utf-8") as stream:
        fixture = json.load(stream)
    for user in fixture["users"]:
        if user["name"] == STAFF_USER:
            user["password"] = STAFF_PASSWORD
    for patient in fixture["patients"]:
        if patient["pid"] == PATIENT_ID:
            patient["openOccasions"] = "1,2,3,4"
        if patient["pid"] == ACTIVE_PATIENT_ID:
            patient["password"] = ACTIVE_PATIENT_PASSWORD
    return fixture


def many_patients(fixture, count, activated=True):
    """The fixture with `count` further patients, each with records of its own: ids "P-<n>".
    Activated ones are made after the second demo patient, with passwords "pw-<n>"; the others
    after the first, without a password, so that each can be activated once."""
    fixture = copy.deepcopy(fixture)
    template_id = ACTIVE_PATIENT_ID if activated else PATIENT_ID
    template = next(p for p in fixture["patients"] if p["pid"] == template_id)
    for n in range(count):
        patient = copy.deepcopy(template)
        pid = f"P-{n:03d}"
        patient.update({"pid": pid, "password": f"pw-{n}" if activated else None,
                        "enlistment-id": f"enl.{pid}", "subject-id": f"SUBJ-{pid}",
                        "subject-nr": f"{n:03d}"})
        patient["subject"]["record-id"] = f"sub.{pid}"
        for record in patient["timepoints"] + patient["measurements"]:
            record["id"] = record["id"].replace(template_id[-4:], pid)
        fixture["patients"].append(patient)
    return fixture


class Reply:
    def __init__(self, method, path, status, headers, body):
        self.method, self.path, self.status, self.headers, self.body = (method, path, status,
                                                                        headers, body)

    @property
    def json(self):
        return json.loads(self.body) if self.body else None

    def __repr__(self):
        return f"{self.method} {self.path} -> {self.status} {self.body[:400]!r}"


class Client:
    """HTTPS requests to the service, one connection each; every reply is kept (replies) for
    the checks that look at all of them."""

    def __init__(self, port, ca_file):
        self.port = port
        self.context = ssl.create_default_context(cafile=ca_file)
        self.replies = []
        self.lock = threading.Lock()

    def connect(self, timeout=60):
        """A connection for several requests, as an app keeps one (pass it as `connection`)."""
        return http.client.HTTPSConnection("127.0.0.1", self.port, context=self.context,
                                           timeout=timeout)

    def request(self, method, path, body=None, token=None, content_type=None, connection=None):
        headers = {}
        if token is not None:
            headers["Auth-Token"] = token
        if body is not None:
            if not isinstance(body, (bytes, str)):
                body = json.dumps(body)
            headers["Content-Type"] = content_type or "application/json"
        kept = connection is not None
        connection = connection or self.connect()
        try:
            connection.request(method, path, body=body, headers=headers)
            response = connection.getresponse()
            reply = Reply(method, path, response.status,
                          {k.lower(): v for k, v in response.getheaders()}, response.read())
        finally:
            if not kept:
                connection.close()
        with self.lock:
            self.replies.append(reply)
        return reply

    def jsonapi(self, method, path, token, data=None):
        """A request under /api/config/studies/; data is the body's "data" member."""
        body = None if data is None else {"data": data}
        return self.request(method, "/api/config/studies/" + path, body, token,
                            content_type=JSONAPI)


class Fake:
    """The capture-server fake and its controls."""

    def __init__(self, standin, ca_file):
        self.standin = standin
        self.context = ssl.create_default_context(cafile=ca_file)

    def control(self, name, document=None, method="POST"):
        data = None if document is None else json.dumps(document).encode()
        request = urllib.request.Request(
            f"https://127.0.0.1:{self.standin.port}/__velmoran/{name}", data=data,
            method=method)
        with urllib.request.urlopen(request, context=self.context, timeout=30) as reply:
            return json.loads(reply.read())

    def reset(self, fixture):
        self.control("reset", fixture)

    def faults(self, *faults):
        self.control("faults", list(faults))

    def held(self):
        """{hold name: the replies held back under it now} (the "hold" fault)."""
        return self.control("held", method="GET")

    def release(self, hold=None):
        """Lets the replies held under `hold` go (every hold's without a name)."""
        self.control("release", {"hold": hold} if hold else {})

    def requests(self, script=None, name=None, mode=None):
        """The requests the fake received, optionally only those of one script request."""
        found = []
        for entry in self.control("requests", method="GET"):
            parameters = dict(entry["parameters"])
            if name is not None and parameters.get("name") != name:
                continue
            if mode is not None and parameters.get("mode") != mode:
                continue
            if script is not None and not entry["path"].endswith(
                    "tavo.p" if script == "tavo" else "dtp.p"):
                continue
            entry["parameter"] = parameters
            found.append(entry)
        return found

    def new_values(self, name):
        """The values each update request of `name` asked to write, in the order received:
        [(pid, record id, {field: value})] from its record "new"."""
        values = []
        for entry in self.requests("tavo", name, "u"):
            for record in ElementTree.fromstring(entry["body"]).iter("record"):
                if record.get("status") == "new":
                    values.append((entry["parameter"]["pid"], record.get("id"),
                                   {f.get("name"): f.text or "" for f in record}))
        return values

    def patient(self, pid):
        return next(p for p in self.control("patients") if p["pid"] == pid)


class System:
    """Every server of the system, started in `root`; stop() ends them all. mongo_args go to
    the MongoDB stand-in; db_uri, a text with "{port}" for the stand-in's port, is given as
    "db.server-url" instead of its host and port."""

    def __init__(self, root, settings=None, fixture=None, level=6, mongo_args=(), db_uri=None):
        root.mkdir(parents=True, exist_ok=True)
        self.root = root
        self.tls = certificates.make_certificates(str(root / "tls"))
        self.fixture = fixture or demo_fixture()
        fixture_path = root / "fixture.json"
        fixture_path.write_text(json.dumps(self.fixture))
        self.mongo = StandIn("mongo_standin.py", "--data", root / "mongo", *mongo_args)
        self.meets_elections = "--replica-set" in mongo_args
        self.fake = Fake(StandIn("velmoran_fake.py", "--fixture", fixture_path,
                                 "--tls", self.tls["cert"], self.tls["key"]),
                         self.tls["ca_cert"])
        self.smtp = SmtpServer(root / "smtp", user=SMTP_USER, password=SMTP_PASSWORD,
                               tls=(self.tls["cert"], self.tls["key"]))
        config = {
            "service.use-ssl": "true",
            "service.ssl-private-key": self.tls["key"],
            "service.ssl-certificate": self.tls["cert"],
            "service.logger-level": str(level),
            "db.server-url": "127.0.0.1",
            "db.server-port": self.mongo.port,
            "edc-connector.velmoran.server-scheme": "https",
            "edc-connector.velmoran.server-url": "127.0.0.1",
            "edc-connector.velmoran.server-port": self.fake.standin.port,
            "openSSL.client.caConfig": self.tls["ca_cert"],
            "openSSL.client.loadDefaultCAFile": "false",
            "notifier.sms.smtp-host": "127.0.0.1",
            "notifier.sms.smtp-port": self.smtp.port,
            "notifier.sms.smpt-user": SMTP_USER,
            "notifier.sms.smpt-pass": SMTP_PASSWORD,
            "notifier.sms.smpt-sender": "study@example.test",
            "notifier.sms.sms-user": "sms-account",
            "notifier.sms.sms-pass": SMS_PASSWORD,
            "notifier.sms.sms-provider": "sms.example.test",
            "notifier.sms.sms-from": "Study team",
        }
        if db_uri is not None:
            config["db.server-url"] = db_uri.format(port=self.mongo.port)
        config.update(settings or {})
        self.settings = config
        self.service = Service(root / "service", config)
        self.start_service()
        self.client = Client(self.service.port, self.tls["ca_cert"])
        self.db = pymongo.MongoClient("127.0.0.1", self.mongo.port,
                                      serverSelectionTimeoutMS=5000)

    def start_service(self):
        # The SMTP server's certificate is verified against the default trusted CAs.
        env = {"SSL_CERT_FILE": self.tls["ca_cert"]}
        if self.meets_elections:
            env.update(election_environment())
        self.service.start(env=env)

    def another_service(self, name):
        """One more instance of the service, in root/name, with the same settings: the same
        MongoDB, capture server and SMTP server. Started; the caller stops it. Staff tokens
        pass between the instances when the settings give them one token key."""
        service = Service(self.root / name, self.settings)
        service.start(env={"SSL_CERT_FILE": self.tls["ca_cert"]})
        return service, Client(service.port, self.tls["ca_cert"])

    def stop(self):
        code = self.service.stop()
        self.db.close()
        for standin in (self.smtp, self.fake.standin, self.mongo):
            standin.stop()
        return code

    def audit(self):
        """The request-level audit records, oldest first, without their ids."""
        records = list(self.db[AUDIT_DB][AUDIT_COLLECTION].find({}, {"_id": 0}))
        return records

    def study(self):
        return self.db[STUDY_DB]

    def clean(self):
        """Back to an empty MongoDB and the fake's fixture, for the next test."""
        for name in self.db.list_database_names():
            if name not in ("admin", "config", "local"):
                self.db.drop_database(name)
        self.fake.reset(self.fixture)
        self.client.replies.clear()


def module_system(tmp_path_factory, settings=None, fixture=None, level=6, **options):
    """The body of a module's system fixture: the system for the module's tests, stopped after
    them. The service must exit 0 (under the sanitizers also: without a leak), and no exception
    may have escaped a request handler meanwhile (the last-chance error handler logs each)."""
    made = System(tmp_path_factory.mktemp("system"), settings, fixture, level, **options)
    yield made
    assert (made.stop(), made.service.log_texts("ErrorHandler")) == (0, [])


@pytest.fixture(scope="module")
def system(tmp_path_factory):
    """One system for the tests of a module; `fresh` gives each test an empty MongoDB."""
    yield from module_system(tmp_path_factory)


@pytest.fixture
def fresh(system):
    system.clean()
    return system


def base64_text(data):
    return base64.b64encode(data).decode("ascii")

