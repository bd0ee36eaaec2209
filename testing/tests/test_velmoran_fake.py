"""The capture-server fake answers the administration requests from its fixture, applies the
faults it is given to the matching requests only, and logs what it received."""

import http.client
import json
import os
import select
import signal
import socket
import ssl
import sys
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ElementTree

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import certificates  # noqa: E402
from standin_process import StandIn  # noqa: E402

FIXTURE = os.path.join(HERE, "..", "fixtures", "velmoran_demo.json")
DTP = "/scripts/pelgra.velmoran/webui/dtp.p"
HEAD = "<?xml version='1.0' encoding='UTF-8'?><xmlreq>"
STUDY_LIST = (HEAD + "<fields>protocol-id,CanChangeStudyDesign</fields>"
              "<filter op='EQ' field='tavo-enabled'>yes</filter>"
              "<filter op='LOOKUP' field='prot-phase'>DEF,EXE,DAT,ANA,FIN</filter></xmlreq>")


class Client:
    """Talks to one running fake the way the service does: POST, query, "xmlreq" body."""

    def __init__(self, fake, context=None):
        self.fake = fake
        self.context = context

    def connection(self, timeout=10):
        if self.context:
            return http.client.HTTPSConnection("127.0.0.1", self.fake.port, timeout=timeout,
                                               context=self.context)
        return http.client.HTTPConnection("127.0.0.1", self.fake.port, timeout=timeout)

    def raw(self, method, target, body="", timeout=10):
        connection = self.connection(timeout)
        try:
            connection.request(method, target, body=body.encode("utf-8"),
                               headers={"Content-Type": "text/xml"})
            response = connection.getresponse()
            return response.status, response.read().decode("utf-8")
        finally:
            connection.close()

    def post(self, query, body=HEAD + "</xmlreq>", path=DTP, **kwargs):
        if isinstance(query, list):
            query = "&".join(f"{urllib.parse.quote(k)}={urllib.parse.quote(v, safe='')}"
                             for k, v in query)
        return self.raw("POST", f"{path}?uid=1&{query}", body, **kwargs)

    def login(self, user="designer", password="design+pw"):
        status, text = self.post([("name", "login"), ("userid", user), ("password", password),
                                  ("language", "en"), ("dateformat", "dmy")])
        assert status == 200
        return ElementTree.fromstring(text).findtext(".//field[@name='session-id']")

    def control(self, method, command, document=None):
        body = "" if document is None else json.dumps(document)
        status, text = self.raw(method, f"/__velmoran/{command}", body)
        assert status == 200, text
        return json.loads(text)

    def requests(self):
        return self.control("GET", "requests")


@pytest.fixture(scope="module")
def fake():
    with StandIn("velmoran_fake.py", "--fixture", FIXTURE) as running:
        yield running


@pytest.fixture
def client(fake):
    client = Client(fake)
    client.control("POST", "reset")
    return client


def records(text):
    root = ElementTree.fromstring(text)
    return [(r.get("id"), [(f.get("name"), f.text) for f in r])
            for r in root.iter("record")]


def failure_of(text):
    root = ElementTree.fromstring(text)
    message = root.find("message")
    return root.get("status"), message.get("type"), message.get("id")


def test_login_issues_sessions_and_answers_without_text_between_elements(client):
    status, text = client.post("name=login&userid=designer&password=design%2Bpw"
                               "&language=en&dateformat=dmy")
    assert status == 200
    assert text == ('<?xml version="1.0" encoding="UTF-8"?><xmldata status="SUCCESS">'
                    '<recordset name="login"><record name="login" id="1">'
                    '<field name="session-id">S1</field><field name="timeout">30</field>'
                    '</record></recordset></xmldata>')
    assert client.login() == "S2"


@pytest.mark.parametrize("query", [
    "name=login&userid=designer&password=design+pw",  # "+" reads as a blank
    "name=login&userid=designer&password=wrong",
    "name=login&userid=nobody&password=design%2Bpw",
    "name=login",
])
def test_login_refuses_wrong_credentials(client, query):
    status, text = client.post(query)
    assert (status, failure_of(text)) == (200, ("FAILURE", "error", "AUTH"))


def test_requests_need_a_live_session_and_logout_ends_it(client):
    session = client.login()
    assert client.post(f"name=logout&session={session}") == (
        200, '<?xml version="1.0" encoding="UTF-8"?><xmldata status="SUCCESS"></xmldata>')
    for query in (f"name=logout&session={session}", f"name=protocol&mode=r&session={session}",
                  "name=protocol&mode=r", "name=protocol&mode=r&session=S99"):
        status, text = client.post(query)
        assert failure_of(text) == ("FAILURE", "error", "SESSION"), query


def test_session_ids_follow_the_fixture_settings(client):
    with open(FIXTURE) as stream:
        fixture = json.load(stream)
    fixture["session"] = {"timeout": "5", "prefix": "abc", "suffix": "=="}
    client.control("POST", "reset", fixture)
    status, text = client.post("name=login&userid=monitor&password=monitor")
    assert records(text) == [("1", [("session-id", "abc1=="), ("timeout", "5")])]
    session = urllib.parse.quote("abc1==", safe="")
    status, text = client.post(f"name=protocol&mode=r&session={session}",
                               HEAD + "<fields>protocol-id</fields></xmlreq>")
    assert records(text) == [("pro.demo1", [("protocol-id", "DEMO-1")])]


def test_study_list_filters_the_users_protocols_and_returns_the_fields_asked_for(client):
    session = client.login()
    status, text = client.post(f"name=protocol&session={session}&mode=w", STUDY_LIST)
    assert status == 200
    assert ElementTree.fromstring(text).find("recordset").get("name") == "Protocol"
    assert records(text) == [
        ("pro.demo1", [("protocol-id", "DEMO-1"), ("CanChangeStudyDesign", "yes")]),
        ("pro.demo2", [("protocol-id", "DEMO-2"), ("CanChangeStudyDesign", "no")]),
    ]


@pytest.mark.parametrize("user,password,protocol_id,expected", [
    ("designer", "design+pw", "DEMO-1", [("pro.demo1", [("protocol-id", "DEMO-1"),
                                                        ("CanChangeStudyDesign", "yes")])]),
    ("monitor", "monitor", "DEMO-1", [("pro.demo1", [("protocol-id", "DEMO-1"),
                                                     ("CanChangeStudyDesign", "no")])]),
    ("monitor", "monitor", "DEMO-2", []),  # not offered to this user
    ("designer", "design+pw", "NONE", []),
])
def test_protocol_read_filters_on_the_protocol_id(client, user, password, protocol_id, expected):
    session = client.login(user, password)
    body = (HEAD + "<fields>protocol-id,CanChangeStudyDesign</fields>"
            f"<filter op='EQ' field='protocol-id'>{protocol_id}</filter></xmlreq>")
    status, text = client.post(f"name=protocol&session={session}&mode=r", body)
    assert records(text) == expected


def test_request_without_fields_gets_all_fields(client):
    session = client.login("monitor", "monitor")
    status, text = client.post(f"name=protocol&session={session}&mode=r")
    assert records(text) == [("pro.demo1", [
        ("protocol-id", "DEMO-1"), ("short-title", "Demo study: blood pressure at home"),
        ("tavo-enabled", "yes"), ("prot-phase", "EXE"), ("CanChangeStudyDesign", "no")])]


@pytest.mark.parametrize("query,body,message_id", [
    ("name=protocol&mode=r", HEAD + "<fields>a</fields", "XML"),
    ("name=protocol&mode=r", "<other/>", "XML"),
    ("name=protocol&mode=r", HEAD + "<filter op='LIKE' field='protocol-id'>D</filter></xmlreq>",
     "FILTER"),
    ("name=protocol&mode=u", HEAD + "</xmlreq>", "MODE"),
    ("name=no-such-request", HEAD + "</xmlreq>", "REQUEST"),
])
def test_bad_requests_are_refused_with_a_message(client, query, body, message_id):
    session = client.login()
    status, text = client.post(f"{query}&session={session}", body)
    assert (status, failure_of(text)) == (200, ("FAILURE", "error", message_id))


def test_only_post_on_the_scripts(client):
    assert client.raw("GET", DTP + "?name=login")[0] == 405
    assert client.raw("POST", "/elsewhere?name=login")[0] == 404
    assert client.raw("GET", "/__velmoran/nothing")[0] == 404


def test_request_log_keeps_what_was_received(client):
    body = HEAD + "<fields>x</fields></xmlreq>"
    client.post("name=login&userid=a+b&password=p%2Bq&empty=", body)
    [entry] = client.requests()
    assert entry["method"] == "POST"
    assert entry["version"] == "HTTP/1.1"
    assert entry["path"] == DTP
    assert entry["query"] == "uid=1&name=login&userid=a+b&password=p%2Bq&empty="
    assert entry["parameters"] == [["uid", "1"], ["name", "login"], ["userid", "a b"],
                                   ["password", "p+q"], ["empty", ""]]
    headers = dict((k.lower(), v) for k, v in entry["headers"])
    assert headers["content-type"] == "text/xml"
    assert headers["content-length"] == str(len(body))
    assert entry["body"] == body


def test_reset_restores_the_fixture_and_clears_sessions_log_and_faults(client):
    session = client.login()
    client.control("POST", "faults", {"match": {"name": "protocol"}, "http": 500, "times": 5})
    client.control("POST", "reset")
    assert client.requests() == []
    status, text = client.post(f"name=protocol&mode=r&session={session}")
    assert (status, failure_of(text)) == (200, ("FAILURE", "error", "SESSION"))
    assert client.login() == "S1"
    assert client.post("name=protocol&mode=r&session=S1")[0] == 200


@pytest.mark.parametrize("fault,check", [
    ({"http": 404}, lambda status, text: status == 404),
    ({"http": 500}, lambda status, text: status == 500),
    ({"body": "not xml"}, lambda status, text: (status, text) == (200, "not xml")),
    ({"message": {"type": "error", "id": "SESSION", "text": "expired"}},
     lambda status, text: text.endswith(
         '<xmldata status="FAILURE"><message type="error" id="SESSION">expired</message>'
         '</xmldata>')),
    ({"message": {"type": "info", "id": "NOTE", "text": "fine", "status": "SUCCESS"}},
     lambda status, text: '<xmldata status="SUCCESS"><message type="info" id="NOTE">fine'
                          '</message><recordset name="login">' in text),
    ({"fields": {"timeout": "abc", "session-id": None}},
     lambda status, text: records(text) == [("1", [("timeout", "abc")])]),
    ({"whitespace": "\n "},
     lambda status, text: text.endswith(
         '<xmldata status="SUCCESS">\n <recordset name="login">\n <record name="login" id="1">'
         '\n <field name="session-id">S1</field>\n <field name="timeout">30</field>\n '
         '</record>\n </recordset>\n </xmldata>')),
])
def test_a_fault_changes_the_next_matching_reply_only(client, fault, check):
    login = "name=login&userid=designer&password=design%2Bpw"
    client.control("POST", "faults", {"match": {"script": "dtp", "name": "login"}, **fault})
    assert check(*client.post(login))
    status, text = client.post(login)
    assert status == 200 and ElementTree.fromstring(text).get("status") == "SUCCESS"


def test_faults_count_down_and_match_on_name_and_mode(client):
    session = client.login()
    client.control("POST", "faults", [
        {"match": {"name": "protocol", "mode": "w"}, "http": 503, "times": 2},
        {"match": {"script": "tavo"}, "http": 500},
    ])
    read = f"name=protocol&mode=r&session={session}"
    listing = f"name=protocol&mode=w&session={session}"
    assert [client.post(q)[0] for q in (read, listing, read, listing, listing)] == [
        200, 503, 200, 503, 200]


def test_a_failure_message_fault_leaves_the_state_alone(client):
    client.control("POST", "faults", {"match": {"name": "login"},
                                      "message": {"type": "error", "id": "AUTH", "text": "no"}})
    client.post("name=login&userid=designer&password=design%2Bpw")
    assert client.login() == "S1"


def test_a_dropped_connection_gives_no_reply_but_the_request_was_served(client):
    client.control("POST", "faults", {"match": {"name": "login"}, "close": True})
    with pytest.raises((http.client.RemoteDisconnected, ConnectionError)):
        client.post("name=login&userid=designer&password=design%2Bpw")
    assert client.login() == "S2"


def test_a_delay_holds_the_reply_back(client):
    client.control("POST", "faults", {"match": {"name": "login"}, "delay": 3})
    with pytest.raises(socket.timeout):
        client.post("name=login&userid=designer&password=design%2Bpw", timeout=0.5)
    assert len(client.requests()) == 1


def test_a_hold_keeps_its_replies_until_released_and_lets_others_pass(client):
    client.control("POST", "faults", {"match": {"name": "login"}, "hold": "h", "times": 2})
    held = []
    threads = [threading.Thread(target=lambda: held.append(client.login())) for _ in range(2)]
    for thread in threads:
        thread.start()
    deadline = time.monotonic() + 30
    while client.control("GET", "held") != {"h": 2} and time.monotonic() < deadline:
        time.sleep(0.05)
    assert client.control("GET", "held") == {"h": 2}
    assert client.login() == "S3"  # the third login is served while two are held
    assert held == []
    client.control("POST", "release", {"hold": "h"})
    for thread in threads:
        thread.join(30)
    assert sorted(held) == ["S1", "S2"]
    assert client.control("GET", "held") == {}


def test_a_reply_delay_holds_back_every_script_reply_but_no_control():
    with StandIn("velmoran_fake.py", "--fixture", FIXTURE, "--reply-delay", "3") as running:
        client = Client(running)
        with pytest.raises(socket.timeout):
            client.post("name=login&userid=designer&password=design%2Bpw", timeout=0.5)
        assert len(client.requests()) == 1


def test_bad_control_documents_are_refused(client):
    assert client.raw("POST", "/__velmoran/faults", "[1, 2]")[0] == 400
    assert client.raw("POST", "/__velmoran/faults", "{not json")[0] == 400


def test_tls_with_a_test_certificate(tmp_path):
    made = certificates.make_certificates(str(tmp_path))
    with StandIn("velmoran_fake.py", "--fixture", FIXTURE, "--tls", made["cert"],
                 made["key"]) as running:
        context = ssl.create_default_context(cafile=made["ca_cert"])
        assert Client(running, context).login() == "S1"
        untrusting = ssl.create_default_context()
        with pytest.raises(ssl.SSLError):
            Client(running, untrusting).login()
        assert Client(running, context).login() == "S2"


def test_standard_output_holds_only_the_announcement():
    running = StandIn("velmoran_fake.py", "--fixture", FIXTURE)
    try:
        Client(running).login()
        Client(running).raw("GET", "/nowhere")
        running.process.send_signal(signal.SIGTERM)
        running.process.wait(timeout=10)
        assert running.process.stdout.read() == ""
    finally:
        running.stop()


def test_connections_wait_in_a_backlog_of_128_while_the_fake_accepts_none():
    with StandIn("velmoran_fake.py", "--fixture", FIXTURE) as running:
        running.process.send_signal(signal.SIGSTOP)
        waiting = []
        try:
            for _ in range(128):
                connection = socket.socket()
                connection.setblocking(False)
                connection.connect_ex(("127.0.0.1", running.port))
                waiting.append(connection)
            # The kernel completes the handshake of every connection the backlog holds; one
            # beyond it stays pending until the fake accepts.
            pending = set(waiting)
            deadline = time.monotonic() + 10
            while pending and time.monotonic() < deadline:
                _, connected, _ = select.select([], list(pending), [], 0.5)
                pending.difference_update(connected)
            assert not pending
            assert all(c.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0 for c in waiting)
        finally:
            for connection in waiting:
                connection.close()
            running.process.send_signal(signal.SIGCONT)
        assert Client(running).login() == "S1"
