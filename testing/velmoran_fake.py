#!/usr/bin/python3
"""A fake capture server for tests and the local demo (Python standard library only).

    velmoran_fake.py --port N --fixture FILE [--tls CERT KEY]
                     [--dtp-path PATH] [--tavo-path PATH] [--reply-delay SECONDS]

It binds 127.0.0.1, prints "listening on 127.0.0.1:<port>" on standard output once it accepts
connections and writes nothing else there; its log goes to standard error. A connection stays
open for further requests unless the request asks to close it ("Connection: close", or
HTTP/1.0 without keep-alive).

The two scripts (administration "dtp", patient "tavo") take an HTTP POST whose query names the
request ("name", "mode", "session", ...) and whose body is the "xmlreq" document. Every reply is
HTTP 200 with an "xmldata" document written without any text between elements:

    <xmldata status="SUCCESS|FAILURE"><message type="error" id="...">text</message>
      <recordset name="..."><record name="..." id="..."><field name="...">value</field>...

Requests are served by functions registered with @serves(script, name); a later request type
needs only such a function and its fixture data. State comes from the JSON fixture:

    {"session": {"timeout": "30", "prefix": "S", "suffix": ""},
     "protocols": [{"record-id": "pro.1", "fields": {"protocol-id": "PRO-1", ...}}],
     "users": [{"name": "alice", "password": "pw", "studies": {"PRO-1": "yes"}}]}

"studies" maps the protocol ids offered to the user to the user's "CanChangeStudyDesign".
Sessions issued at login are prefix, a counter and suffix.

With --reply-delay every reply of the two scripts is held back that long (a capture server that
takes its time, for load tests), on top of any "delay" fault; the controls answer at once.

Controls, under /__velmoran:
    POST /__velmoran/reset      state back to the fixture file (or to the JSON fixture in the body),
                                sessions, faults and the request log cleared
    POST /__velmoran/faults     one fault or a list; each applies to the next "times" (default 1)
                                requests that match {"match": {"script", "name", "mode",
                                "parent"}} ("parent": the id in the body's <parent>), after
                                letting the first "skip" (default 0) of them pass; "times" 1
                                fails a request's first attempt only, a transport's repeat gets
                                the true reply:
                                  "delay": seconds before the reply,
                                  "hold": name    hold the reply back until the control
                                      "release" lets that name go (at most HOLD_LIMIT
                                      seconds), for tests that order events without a clock,
                                  "close": true   drop the connection without a reply,
                                  "http": status  reply with that HTTP status,
                                  "body": text    reply 200 with that body,
                                  "message": {"type", "id", "text", "status"}  reply with that
                                      message; status defaults to "FAILURE", which leaves the
                                      state alone, "SUCCESS" serves the request and adds it,
                                  "whitespace": text  put the text between all elements,
                                  "fields": {name: value}  replace (null: remove) these fields
                                      in every record of the reply, or only in the record whose
                                      id is "record",
                                  "silent": true  leave every message out of the reply,
                                  "framing": how the reply's body is framed instead of by its
                                      length: "chunked" (chunks of 7 bytes), "close" (no
                                      length, the connection ends after it) or "continue" (a
                                      "100 Continue" head first)
    GET  /__velmoran/held       {name: the replies held back under that name now}
    POST /__velmoran/release    {"hold": name} lets the replies held under name go, and those
                                that take its fault later too; without a body every name
    GET  /__velmoran/requests   the request log: method, version, path, raw query, decoded
                                parameters in order, headers, body, "connection" (the number
                                of the connection it came on, counted from 1) and, over TLS,
                                "tls-resumed" (whether that connection resumed a TLS session)
    POST /__velmoran/<name>     the controls registered with @control (velmoran_design.py:
                                "design")

The study design requests ("study-schedule" ... "event-measurement") and their fixture key
"designs" are described in velmoran_design.py, the patient script's requests and the fixture key
"patients" in velmoran_patient.py.
"""

import argparse
import copy
import http.server
import itertools
import json
import socket
import ssl
import sys
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ElementTree

from parent_watch import stop_with_parent
from stop_signals import StopSignals

CONTROL = "/__velmoran"
DTP_PATH = "/scripts/pelgra.velmoran/webui/dtp.p"
TAVO_PATH = "/scripts/tavo.velmoran/webui/tavo.p"

# The longest a "hold" fault holds a reply back: a test that never releases it still ends.
HOLD_LIMIT = 120

# (script, request name) -> function(state, call) -> Reply
HANDLERS = {}
# control name -> function(state, JSON body) -> JSON result; runs under the state's lock
CONTROLS = {}


def serves(script, name):
    """Registers the decorated function as the handler of request `name` of `script`."""
    def register(function):
        HANDLERS[(script, name)] = function
        return function
    return register


def control(name):
    """Registers the decorated function as the POST control /__velmoran/<name>."""
    def register(function):
        CONTROLS[name] = function
        return function
    return register


class Refusal(Exception):
    """Raised by a handler to answer FAILURE with one error message."""

    def __init__(self, message_id, text):
        super().__init__(text)
        self.message_id = message_id
        self.text = text


# ---------------------------------------------------------------------------------------------
# Documents


class Call:
    """One script request: its decoded query and its parsed "xmlreq" body."""

    def __init__(self, script, query, body):
        self.script = script
        self.parameters = urllib.parse.parse_qsl(query, keep_blank_values=True)
        self.fields = []
        self.filters = []  # (op, field, value)
        self.parent = None  # (id, type)
        self.records = []  # {"name", "id", "status", "fields": [(name, value)]}
        self.options = []  # (name, value)
        if body.strip():
            self._read_body(body)

    def param(self, name, default=None):
        for key, value in self.parameters:
            if key == name:
                return value
        return default

    @property
    def name(self):
        return self.param("name", "")

    @property
    def mode(self):
        return self.param("mode", "")

    def _read_body(self, body):
        try:
            root = ElementTree.fromstring(body)
        except ElementTree.ParseError as error:
            raise Refusal("XML", f"malformed request document: {error}") from None
        if root.tag != "xmlreq":
            raise Refusal("XML", f"unexpected root element '{root.tag}'")
        for element in root:
            text = element.text or ""
            if element.tag == "fields":
                self.fields += [name for name in text.split(",") if name]
            elif element.tag == "filter":
                self.filters.append((element.get("op", ""), element.get("field", ""), text))
            elif element.tag == "parent":
                self.parent = (element.get("id", ""), element.get("type", ""))
            elif element.tag == "record":
                self.records.append({
                    "name": element.get("name", ""),
                    "id": element.get("id", ""),
                    "status": element.get("status", ""),
                    "fields": [(f.get("name", ""), f.text or "") for f in element if f.tag == "field"],
                })
            elif element.tag == "option":
                self.options.append((element.get("name", ""), text))
            else:
                raise Refusal("XML", f"unexpected element '{element.tag}'")


class Record:
    def __init__(self, name, record_id, fields):
        self.name = name
        self.id = record_id
        self.fields = list(fields)  # (name, value)


class Reply:
    def __init__(self, status="SUCCESS"):
        self.status = status
        self.messages = []  # (type, id, text)
        self.recordsets = []  # (name, [Record])

    def add_recordset(self, name, records):
        self.recordsets.append((name, list(records)))
        return self

    def override_fields(self, overrides, record_id=None):
        for _, records in self.recordsets:
            for record in records:
                if record_id is not None and record.id != record_id:
                    continue
                kept = []
                for name, value in record.fields:
                    if name not in overrides:
                        kept.append((name, value))
                    elif overrides[name] is not None:
                        kept.append((name, str(overrides[name])))
                record.fields = kept

    def to_xml(self, between=""):
        parts = []
        for kind, message_id, text in self.messages:
            parts.append(f'<message type={attr(kind)} id={attr(message_id)}>{esc(text)}</message>')
        for name, records in self.recordsets:
            inner = []
            for record in records:
                fields = [f"<field name={attr(n)}>{esc(v)}</field>" for n, v in record.fields]
                inner.append(f"<record name={attr(record.name)} id={attr(record.id)}>"
                             + between + between.join(fields) + between + "</record>")
            parts.append(f"<recordset name={attr(name)}>" + between + between.join(inner)
                         + between + "</recordset>")
        content = between + between.join(parts) + between if parts else between
        return (f'<?xml version="1.0" encoding="UTF-8"?><xmldata status={attr(self.status)}>'
                + content + "</xmldata>")


def esc(text):
    return (str(text).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;"))


def attr(text):
    return '"' + esc(text) + '"'


def failure(message_id, text):
    reply = Reply("FAILURE")
    reply.messages.append(("error", message_id, text))
    return reply


def select_fields(call, available):
    """The fields the request asked for, in the order asked; all of them when it named none."""
    if not call.fields:
        return list(available.items())
    return [(name, available[name]) for name in call.fields if name in available]


def matches_filters(call, values):
    for op, field, value in call.filters:
        actual = values.get(field)
        if op == "EQ":
            if actual != value:
                return False
        elif op == "LOOKUP":
            if actual not in value.split(","):
                return False
        else:
            raise Refusal("FILTER", f"unknown filter operator '{op}'")
    return True


# ---------------------------------------------------------------------------------------------
# State


class State:
    def __init__(self, fixture):
        self.lock = threading.Lock()
        self.fixture = copy.deepcopy(fixture)  # the file's: what a reset without body restores
        self.load(fixture)

    def load(self, fixture):
        # Replies held back by an earlier state go; a fresh state holds none.
        for hold in getattr(self, "holds", {}).values():
            hold.set()
        self.holds = {}  # hold name -> threading.Event set when released
        self.held = {}  # hold name -> replies waiting on it now
        self.data = copy.deepcopy(fixture)
        # velmoran_design's index of the design records by protocol; emptied when they change.
        self.design_index = {}
        self.sessions = {}  # session id -> user name
        self.session_counter = 0
        self.faults = []
        self.log = []

    def user(self, name):
        for user in self.data.get("users", []):
            if user.get("name") == name:
                return user
        return None

    def protocol(self, protocol_id):
        for protocol in self.data.get("protocols", []):
            if protocol.get("fields", {}).get("protocol-id") == protocol_id:
                return protocol
        return None

    def session_user(self, call):
        """The user of the call's live session; refuses with "SESSION" otherwise."""
        name = self.sessions.get(call.param("session", ""))
        if name is None:
            raise Refusal("SESSION", "session invalid or expired")
        return self.user(name)

    def new_session(self, user_name):
        settings = self.data.get("session", {})
        self.session_counter += 1
        session_id = (f"{settings.get('prefix', 'S')}{self.session_counter}"
                      f"{settings.get('suffix', '')}")
        self.sessions[session_id] = user_name
        return session_id, str(settings.get("timeout", "30"))

    def hold(self, name):
        """The event a reply held under `name` waits for; counts the reply as held."""
        self.held[name] = self.held.get(name, 0) + 1
        return self.holds.setdefault(name, threading.Event())

    def unhold(self, name, hold):
        """The reply held by `hold` goes (uncounted when a reset came in between)."""
        if self.holds.get(name) is hold:
            self.held[name] -= 1

    def release(self, name=None):
        for hold_name, hold in self.holds.items():
            if name is None or hold_name == name:
                hold.set()

    def take_fault(self, call):
        for fault in self.faults:
            if fault["times"] > 0 and fault_matches(fault.get("match", {}), call):
                if fault["skip"] > 0:
                    fault["skip"] -= 1
                    continue
                fault["times"] -= 1
                return fault
        return None


def fault_matches(match, call):
    parent = call.parent[0] if call.parent else None
    return all(call_value == match[key]
               for key, call_value in (("script", call.script), ("name", call.name),
                                       ("mode", call.mode), ("parent", parent))
               if key in match)


# ---------------------------------------------------------------------------------------------
# Administration script


@serves("dtp", "login")
def login(state, call):
    user = state.user(call.param("userid", ""))
    if user is None or user.get("password") != call.param("password"):
        raise Refusal("AUTH", "invalid user name or password")
    session_id, timeout = state.new_session(user["name"])
    record = Record("login", str(state.session_counter),
                    [("session-id", session_id), ("timeout", timeout)])
    return Reply().add_recordset("login", [record])


@serves("dtp", "logout")
def logout(state, call):
    state.session_user(call)
    del state.sessions[call.param("session")]
    return Reply()


@serves("dtp", "protocol")
def protocol(state, call):
    user = state.session_user(call)
    if call.mode not in ("r", "w"):
        raise Refusal("MODE", f"mode '{call.mode}' is not supported for protocol")
    records = []
    for protocol_id, right in user.get("studies", {}).items():
        study = state.protocol(protocol_id)
        if study is None:
            continue
        values = dict(study.get("fields", {}))
        values["CanChangeStudyDesign"] = right
        if matches_filters(call, values):
            records.append(Record("Protocol", study.get("record-id", ""),
                                  select_fields(call, values)))
    return Reply().add_recordset("Protocol", records)


# ---------------------------------------------------------------------------------------------
# HTTP


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "VelmoranFake/1"
    # Some replies go out in several writes (an interim 100 Continue, then the reply); on a
    # kept-alive connection the client acknowledges the first late, and Nagle's algorithm would
    # hold the rest back until then.
    disable_nagle_algorithm = True

    def setup(self):
        self.connection_number = self.server.count_connection()
        self.tls_resumed = None
        if isinstance(self.request, ssl.SSLSocket):
            self.request.settimeout(10)
            self.request.do_handshake()
            self.tls_resumed = self.request.session_reused
        super().setup()

    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def do_PUT(self):
        self.dispatch()

    def do_DELETE(self):
        self.dispatch()

    def dispatch(self):
        url = urllib.parse.urlsplit(self.path)
        body = self.read_body()
        if url.path.startswith(CONTROL + "/"):
            self.control(url.path[len(CONTROL) + 1:], body)
            return
        state = self.server.state
        entry = {
            "method": self.command,
            "version": self.request_version,
            "path": url.path,
            "query": url.query,
            "parameters": urllib.parse.parse_qsl(url.query, keep_blank_values=True),
            "headers": list(self.headers.items()),
            "body": body.decode("utf-8", errors="replace"),
            "connection": self.connection_number,
        }
        if self.tls_resumed is not None:
            entry["tls-resumed"] = self.tls_resumed
        with state.lock:
            state.log.append(entry)
        script = self.server.scripts.get(url.path)
        if script is None:
            self.send(404, b"not found", "text/plain")
            return
        if self.command != "POST":
            self.send(405, b"only POST is served", "text/plain")
            return
        self.serve_script(state, script, url.query, body)

    def serve_script(self, state, script, query, body):
        multipart = self.headers.get("Content-Type", "").startswith("multipart/")
        text = "" if multipart else body.decode("utf-8", errors="replace")
        with state.lock:
            try:
                call = Call(script, query, text)
                call.raw_body = body
                call.content_type = self.headers.get("Content-Type", "")
            except Refusal as refusal:
                call = None
                reply = failure(refusal.message_id, refusal.text)
            fault = state.take_fault(call) if call else None
            if call is not None:
                reply = self.run_handler(state, call, fault or {})
            hold = state.hold(fault["hold"]) if fault and "hold" in fault else None
        fault = fault or {}
        if hold is not None:
            hold.wait(HOLD_LIMIT)
            with state.lock:
                state.unhold(fault["hold"], hold)
        delay = self.server.reply_delay + float(fault.get("delay") or 0)
        if delay > 0:
            time.sleep(delay)
        if fault.get("close"):
            self.drop()
            return
        if "http" in fault:
            self.send(int(fault["http"]), b"fault", "text/plain")
            return
        if "body" in fault:
            self.send(200, str(fault["body"]).encode("utf-8"), "text/xml; charset=UTF-8")
            return
        if "fields" in fault:
            reply.override_fields(fault["fields"], fault.get("record"))
        if fault.get("silent"):
            reply.messages = []
        between = fault.get("whitespace", "")
        payload = reply.to_xml(between).encode("utf-8")
        if fault.get("framing"):
            self.send_framed(fault["framing"], payload)
            return
        self.send(200, payload, "text/xml; charset=UTF-8")

    def send_framed(self, framing, payload):
        """A 200 reply whose body is framed another way than by its length."""
        head = b"HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=UTF-8\r\n"
        if framing == "continue":
            self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n")
            body = head + b"Content-Length: %d\r\n\r\n" % len(payload) + payload
        elif framing == "chunked":
            chunks = [payload[i:i + 7] for i in range(0, len(payload), 7)]
            body = head + b"Transfer-Encoding: chunked\r\n\r\n" + b"".join(
                b"%x\r\n%s\r\n" % (len(chunk), chunk) for chunk in chunks) + b"0\r\n\r\n"
        else:
            self.close_connection = True
            body = head + b"\r\n" + payload
        self.wfile.write(body)
        self.wfile.flush()

    @staticmethod
    def run_handler(state, call, fault):
        message = fault.get("message")
        if message and message.get("status", "FAILURE") != "SUCCESS":
            reply = Reply(message.get("status", "FAILURE"))
        else:
            handler = HANDLERS.get((call.script, call.name))
            try:
                if handler is None:
                    raise Refusal("REQUEST", f"unknown request '{call.name}'")
                reply = handler(state, call)
            except Refusal as refusal:
                reply = failure(refusal.message_id, refusal.text)
        if message:
            reply.messages.insert(0, (message.get("type", "error"), message.get("id", ""),
                                      message.get("text", "")))
        return reply

    def control(self, command, body):
        state = self.server.state
        try:
            document = json.loads(body) if body.strip() else None
        except ValueError as error:
            self.send_json(400, {"error": f"body is not JSON: {error}"})
            return
        with state.lock:
            if command == "reset" and self.command == "POST":
                state.load(document if document is not None else state.fixture)
                result = {"reset": True}
            elif command == "faults" and self.command == "POST":
                faults = document if isinstance(document, list) else [document]
                if not all(isinstance(f, dict) for f in faults):
                    self.send_json(400, {"error": "a fault is a JSON object"})
                    return
                for fault in faults:
                    fault = dict(fault)
                    fault["times"] = int(fault.get("times", 1))
                    fault["skip"] = int(fault.get("skip", 0))
                    state.faults.append(fault)
                result = {"faults": len(state.faults)}
            elif command == "requests" and self.command == "GET":
                result = state.log
            elif command == "held" and self.command == "GET":
                result = {name: count for name, count in state.held.items() if count > 0}
            elif command == "release" and self.command == "POST":
                state.release(document.get("hold") if isinstance(document, dict) else None)
                result = {"released": True}
            elif command in CONTROLS and self.command == "POST":
                try:
                    result = CONTROLS[command](state, document)
                except ValueError as error:
                    self.send_json(400, {"error": str(error)})
                    return
            else:
                self.send_json(404, {"error": f"no control {self.command} {command}"})
                return
            payload = json.dumps(result)
        self.send(200, payload.encode("utf-8"), "application/json")

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def send(self, status, payload, content_type):
        """The reply in one write, its head as send_response and send_header write it: a client
        woken for the head alone would wait once more for the body."""
        self.log_request(status)
        fields = [("Server", self.version_string()), ("Date", self.date_time_string()),
                  ("Content-Type", content_type), ("Content-Length", str(len(payload)))]
        if self.close_connection:
            fields.append(("Connection", "close"))
        reason = self.responses.get(status, ("",))[0]
        head = f"{self.protocol_version} {status} {reason}\r\n" + "".join(
            f"{name}: {value}\r\n" for name, value in fields) + "\r\n"
        try:
            self.wfile.write(head.encode("latin-1") + payload)
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError) as error:
            self.close_connection = True
            self.log_message("client went away: %s", error)

    def send_json(self, status, document):
        self.send(status, json.dumps(document).encode("utf-8"), "application/json")

    def drop(self):
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    # socketserver's default of 5 made concurrent clients wait for SYN retransmits (a second and
    # more) whenever more than five connections arrived at once.
    request_queue_size = 128

    def __init__(self, port, state, scripts, tls):
        super().__init__(("127.0.0.1", port), Handler)
        self.state = state
        self.scripts = scripts
        # Seconds every script reply is held back (--reply-delay).
        self.reply_delay = 0.0
        self.connections = itertools.count(1)
        self.connections_lock = threading.Lock()
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(tls[0], tls[1])
            self.socket = context.wrap_socket(self.socket, server_side=True,
                                              do_handshake_on_connect=False)

    def count_connection(self):
        with self.connections_lock:
            return next(self.connections)

    def handle_error(self, request, client_address):
        error = sys.exc_info()[1]
        print(f"velmoran_fake: connection from {client_address[0]}: {error!r}", file=sys.stderr)


# The design requests register themselves from their own module, which imports this one by
# name; run as a script, this module is that one too.
sys.modules.setdefault("velmoran_fake", sys.modules[__name__])
import velmoran_design  # noqa: E402,F401
import velmoran_patient  # noqa: E402,F401


def main(argv=None):
    parser = argparse.ArgumentParser(description="Fake capture server.")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--fixture", required=True)
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--dtp-path", default=DTP_PATH)
    parser.add_argument("--tavo-path", default=TAVO_PATH)
    parser.add_argument("--reply-delay", type=float, default=0.0, metavar="SECONDS")
    args = parser.parse_args(argv)
    stop_with_parent()
    with open(args.fixture, encoding="utf-8") as stream:
        fixture = json.load(stream)
    scripts = {args.dtp_path: "dtp", args.tavo_path: "tavo"}
    stop_signals = StopSignals()
    server = Server(args.port, State(fixture), scripts, args.tls)
    server.reply_delay = args.reply_delay
    # shutdown() waits for the serving loop to look at its flag, at most one poll interval.
    threading.Thread(target=server.serve_forever, args=(0.1,), name="serve", daemon=True).start()
    print(f"listening on 127.0.0.1:{server.server_address[1]}", flush=True)
    stop_signals.wait()
    server.shutdown()
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
