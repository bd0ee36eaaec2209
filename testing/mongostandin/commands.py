"""Storage, cursors, test controls and the commands of the server."""

import collections
import logging
import os
import random
import threading
import time
from dataclasses import dataclass, field

from .bsoncodec import (
    Arr, DateTime, decode_document, deep_copy, Doc, encode_document, encode_value, Int64,
    is_number, ObjectId,
)
from .errors import CODE_NAMES, CommandError, integer, show, truthy
from .indexes import check_unique, Coverage, create_indexes, list_indexes
from .matching import compile_filter, compile_projection, sorted_documents
from .updates import apply_operators, is_operator_update, replace, upsert_seed, with_id_first

log = logging.getLogger("mongo_standin")


# ---------------------------------------------------------------------------------------------
# Storage: databases of collections of documents in insertion order, unique on "_id".
# ---------------------------------------------------------------------------------------------

SYSTEM_DATABASES = ("admin", "config", "local")


def id_key(value):
    """A dictionary key equal for "_id" values MongoDB's _id index treats as equal."""
    if is_number(value):
        return ("number", value)
    return encode_value(value)


class Collection:
    """The documents of one collection, keyed by "_id", in insertion order, and the indexes it
    was given besides "_id_" (see indexes.py)."""

    def __init__(self):
        self.documents = {}
        self.indexes = []

    def insert(self, doc, namespace):
        key = id_key(doc.get("_id"))
        if key in self.documents:
            raise CommandError(11000, f"E11000 duplicate key error collection: {namespace} "
                                      f"index: _id_ dup key: {{ _id: {show(doc.get('_id'))} }}")
        if self._unique_indexes():
            self._check_unique(list(self.documents.values()) + [doc], namespace)
        self.documents[key] = doc

    def replace(self, old, new, namespace=""):
        key = id_key(old.get("_id"))
        if self._unique_indexes():
            others = [d for k, d in self.documents.items() if k != key]
            self._check_unique(others + [new], namespace)
        self.documents[key] = new

    def _unique_indexes(self):
        """The unique indexes: a collection without one copies no documents for a write."""
        return [index for index in self.indexes if index.get("unique")]

    def _check_unique(self, documents, namespace):
        for index in self._unique_indexes():
            check_unique(index, documents, namespace)

    def delete(self, doc):
        del self.documents[id_key(doc.get("_id"))]

    def matching(self, predicate, query=None):
        """The documents predicate accepts, in insertion order; a query that selects by "_id"
        alone is answered from the keys, as MongoDB answers it from its _id index."""
        keys = _id_keys(query)
        if keys is None:
            return [d for d in self.documents.values() if predicate(d)]
        if len(keys) == 1:
            found = self.documents.get(keys[0])
            return [] if found is None else [found]
        wanted = set(keys)
        return [d for k, d in self.documents.items() if k in wanted]


def _id_keys(query):
    """The keys of the "_id" values a query {_id: v} or {_id: {$in: [v, ...]}} names, when every
    v is an ObjectId, a string or a number (values whose match is plain equality); else None."""
    if not isinstance(query, Doc) or isinstance(query, Arr) or query.keys() != ["_id"]:
        return None
    values = [query.get("_id")]
    if isinstance(values[0], Doc):
        condition = values[0]
        if isinstance(condition, Arr) or condition.keys() != ["$in"] or \
                not isinstance(condition.get("$in"), Arr):
            return None
        values = condition.get("$in").values()
    if not all(isinstance(v, (ObjectId, str)) or is_number(v) for v in values):
        return None
    return [id_key(v) for v in values]


class Store:
    """All databases; with a data file, loaded at start and saved on request."""

    def __init__(self, path=None):
        self.databases = {}
        self.path = path
        if path and os.path.exists(path):
            self._load()

    def collection(self, db, name, create=False):
        collections = self.databases.get(db)
        if collections is None:
            if not create:
                return None
            collections = self.databases[db] = {}
        if name not in collections and create:
            collections[name] = Collection()
        return collections.get(name)

    def drop_collection(self, db, name):
        collections = self.databases.get(db, {})
        if name not in collections:
            return False
        del collections[name]
        if not collections:
            del self.databases[db]
        return True

    def snapshot(self):
        """The whole store as bytes: one record {db, collection, documents, indexes} per
        collection."""
        records = []
        for db, collections in self.databases.items():
            for name, collection in collections.items():
                documents = Arr((str(i), d) for i, d in enumerate(collection.documents.values()))
                indexes = Arr((str(i), d) for i, d in enumerate(collection.indexes))
                records.append(encode_document({"db": db, "collection": name,
                                                "documents": documents, "indexes": indexes}))
        return b"".join(records)

    def save(self, data):
        temporary = self.path + ".tmp"
        with open(temporary, "wb") as out:
            out.write(data)
            out.flush()
            os.fsync(out.fileno())
        os.replace(temporary, self.path)

    def _load(self):
        with open(self.path, "rb") as source:
            data = source.read()
        pos = 0
        while pos < len(data):
            record, pos = decode_document(data, pos)
            collection = self.collection(record.get("db"), record.get("collection"), create=True)
            for doc in record.get("documents").values():
                collection.insert(doc, record.get("db"))
            # A file saved before indexes were kept has none.
            collection.indexes = list(record.get("indexes", Arr()).values())


# ---------------------------------------------------------------------------------------------
# Cursors of find: a snapshot of the result, handed out in batches.
# ---------------------------------------------------------------------------------------------

FIRST_BATCH_DEFAULT = 101
BATCH_BYTES = 16 * 1024 * 1024
CURSOR_IDLE_SECONDS = 600


class Cursor:
    def __init__(self, namespace, documents, limit):
        self.id = Int64(random.randrange(1, 1 << 62))
        self.namespace = namespace
        self.documents = documents
        self.position = 0
        self.remaining = limit  # None: no limit
        self.used = time.monotonic()

    def batch(self, size, max_bytes=BATCH_BYTES):
        """The next documents, at most size of them (None: as many as fit max_bytes)."""
        out, total = [], 0
        while self.position < len(self.documents) and (size is None or len(out) < size) and \
                (self.remaining is None or self.remaining > 0):
            doc = self.documents[self.position]
            total += len(encode_document(doc))
            if out and total > max_bytes:
                break
            out.append(doc)
            self.position += 1
            if self.remaining is not None:
                self.remaining -= 1
        self.used = time.monotonic()
        return out

    def exhausted(self):
        return self.position >= len(self.documents) or self.remaining == 0


# ---------------------------------------------------------------------------------------------
# Test controls: faults that the next commands of a given name run into, each after "after"
# such commands passed (default 0), for "count" commands (default 1). A failure may name one
# statement of a write command: the statements before it are applied, it gets the write error.
# ---------------------------------------------------------------------------------------------

HANDSHAKE_COMMANDS = ("hello", "isMaster", "ismaster", "ping")
# The drivers' own exchanges, which the command log leaves out: a ping is a client's choice.
MONITORING_COMMANDS = ("hello", "isMaster", "ismaster")


def _time_limit(command):
    """The command's maxTimeMS when it sets one (0 sets none), else None."""
    limit = command.get("maxTimeMS")
    if not is_number(limit) or isinstance(limit, bool) or limit <= 0:
        return None
    return int(limit)


@dataclass
class Control:
    kind: str  # "fail", "delay", "close", "reply", "concern" or "rollback"
    command: str
    count: int
    reply: object = None
    delay_ms: int = 0
    after: int = 0  # matching commands that pass untouched before the control applies
    statement: int = None  # fail only this statement of the write command (index from 0)
    applied: bool = False  # close: only after the command ran, so that its reply is lost
    held: bool = False  # delay: the command waits holding the server, as a long command does

    def applies_to(self, name):
        if self.command == "*":
            return name not in HANDSHAKE_COMMANDS
        return self.command == name


# ---------------------------------------------------------------------------------------------
# The server: command dispatch under one lock, so that every command is atomic.
# ---------------------------------------------------------------------------------------------

MAX_BSON_SIZE = 16 * 1024 * 1024
COMMAND_ALLOWANCE = 16 * 1024  # a command's body may exceed the BSON limit by this much
MAX_MESSAGE_SIZE = 48000000
MAX_WRITE_BATCH = 100000
MAX_WIRE_VERSION = 17
CLOSE = object()
WRITE_COMMANDS = ("insert", "update", "delete", "findAndModify", "create", "drop", "dropDatabase",
                  "createIndexes", "standinReset")
STATEMENT_FIELDS = {"insert": "documents", "update": "updates", "delete": "deletes"}
# The writes a driver may retry with the same transaction number of its session.
RETRYABLE_WRITES = ("insert", "update", "delete", "findAndModify")
# What a primary that has just stepped down answers the commands in flight.
NOT_WRITABLE_PRIMARY = {"ok": 0.0, "errmsg": "not primary", "code": 10107,
                        "codeName": "NotWritablePrimary", "errorLabels": ["RetryableWriteError"]}
# What a command answers when its maxTimeMS ran out.
MAX_TIME_EXPIRED = {"ok": 0.0, "errmsg": "operation exceeded time limit", "code": 50,
                    "codeName": "MaxTimeMSExpired"}
# What a secondary answers a read that does not allow a secondary (read preference primary).
NOT_PRIMARY_NO_SECONDARY_OK = {"ok": 0.0, "errmsg": "not primary and secondaryOk=false",
                               "code": 13435, "codeName": "NotPrimaryNoSecondaryOk"}
# The commands a secondary serves when their read preference allows it.
READ_COMMANDS = ("find", "getMore", "killCursors", "count", "listCollections", "listDatabases",
                 "listIndexes")
# Read preferences that let a secondary serve a read.
SECONDARY_OK_MODES = ("primaryPreferred", "secondary", "secondaryPreferred", "nearest")
SESSION_TIMEOUT_MINUTES = 30
# The command log keeps the newest entries only, so that a long demo run does not grow it
# without end; a read tells how many were dropped.
COMMAND_LOG_LIMIT = 100000


@dataclass
class Limits:
    """What the server announces in hello and enforces: a client must split larger writes."""
    max_bson_size: int = MAX_BSON_SIZE
    max_message_size: int = MAX_MESSAGE_SIZE
    max_write_batch: int = MAX_WRITE_BATCH


@dataclass
class ReplicaSet:
    """The one-member replica set whose primary the server plays. During an election (until
    election_ends, a time.monotonic()) the member is a secondary and the set has no primary;
    the election that ends makes it primary again, with a greater electionId."""
    name: str
    address: str = "127.0.0.1:27017"  # host:port as the members list it; set once bound
    election_id: ObjectId = ObjectId(bytes.fromhex("7fffffff0000000000000001"))
    election_ends: float = None
    # hello reads the election without the server's lock (StandInServer.execute).
    lock: threading.Lock = field(default_factory=threading.Lock, repr=False, compare=False)

    def in_election(self):
        with self.lock:
            if self.election_ends is None:
                return False
            if time.monotonic() < self.election_ends:
                return True
            self.election_ends = None
            term = int.from_bytes(self.election_id.raw, "big") + 1
            self.election_id = ObjectId(term.to_bytes(12, "big"))
            return False

    def start_election(self, ms):
        """The set has no primary for the next `ms` milliseconds; 0 elects the member now."""
        self.in_election()  # an election that ended meanwhile gives its new term
        with self.lock:
            self.election_ends = time.monotonic() + ms / 1000.0
        self.in_election()

    def end_election(self):
        self.in_election()
        with self.lock:
            self.election_ends = None

    def refusal(self, name, command):
        """What the secondary of an election answers `name`, or None when it serves it."""
        if name in HANDSHAKE_COMMANDS or name.startswith("standin") or \
                name in ("endSessions", "buildInfo", "buildinfo"):
            return None
        if name in READ_COMMANDS:
            preference = command.get("$readPreference")
            mode = preference.get("mode") if isinstance(preference, Doc) else None
            return None if mode in SECONDARY_OK_MODES else NOT_PRIMARY_NO_SECONDARY_OK
        return NOT_WRITABLE_PRIMARY


class StandInServer:
    """replica_set: a ReplicaSet to answer as its primary; None: a standalone server."""

    def __init__(self, store, limits=None, replica_set=None):
        self.store = store
        self.limits = limits or Limits()
        self.replica_set = replica_set
        # Per session (the encoded lsid): the last transaction number of a write and its reply.
        self.sessions = {}
        self.lock = threading.RLock()
        self.connections_lock = threading.Lock()
        self.cursors = {}
        self.controls = []
        self.connections = 0
        self.dirty = False
        self.command_log = collections.deque(maxlen=COMMAND_LOG_LIMIT)
        self.command_log_dropped = 0
        self.failing_statement = None  # (index, code, errmsg) while a write command runs
        self.coverage = Coverage()
        self.drivers = {}  # connection id: the driver's name its handshake gave
        self.commands = {
            "hello": self.hello, "isMaster": self.hello, "ismaster": self.hello,
            "ping": lambda db, cmd, conn: {"ok": 1.0},
            "buildInfo": self.build_info, "buildinfo": self.build_info,
            "listDatabases": self.list_databases, "listCollections": self.list_collections,
            "create": self.create, "drop": self.drop, "dropDatabase": self.drop_database,
            "insert": self.insert, "update": self.update, "delete": self.delete,
            "findAndModify": self.find_and_modify,
            "find": self.find, "getMore": self.get_more, "killCursors": self.kill_cursors,
            "count": self.count, "endSessions": lambda db, cmd, conn: {"ok": 1.0},
            "createIndexes": self.create_indexes, "listIndexes": self.list_indexes,
            "standinFailCommand": self.control_fail, "standinDelay": self.control_delay,
            "standinCloseConnection": self.control_close, "standinSetReply": self.control_reply,
            "standinConnectionCount": self.control_connection_count,
            "standinCommandLog": self.control_command_log,
            "standinReset": self.control_reset, "standinStepDown": self.control_step_down,
            "standinWriteConcernError": self.control_write_concern_error,
            "standinUncoveredQueries": self.control_uncovered_queries,
            "standinElection": self.control_election,
            "standinRollBack": self.control_roll_back,
        }

    def connection_opened(self):
        # Not under the server's lock: a connection is accepted while a long command runs.
        with self.connections_lock:
            self.connections += 1
            return self.connections

    def execute(self, db, command, connection_id):
        """Runs one command; returns the reply document, or CLOSE to drop the connection."""
        name = command.first_key() or ""
        if name in MONITORING_COMMANDS and not self._controlled(name):
            # A handshake or a monitor's hello is answered at once, also while another
            # connection's long command holds the server, as a MongoDB under load does: it
            # touches no data.
            return self.hello(db, command, connection_id)
        delay = 0
        with self.lock:
            self._log_command(db, name, command, connection_id)
            delay_control = self._take_control("delay", name)
            wait = delay_control.delay_ms if delay_control else 0
            # A command held longer than its maxTimeMS is ended then, as MongoDB ends it.
            limit = _time_limit(command)
            expired = limit is not None and wait > limit
            wait = limit if expired else wait
            if delay_control and delay_control.held:
                time.sleep(wait / 1000.0)
            elif delay_control:
                delay = wait
            close = self._take_control("close", name)
            if expired:
                reply = deep_copy(MAX_TIME_EXPIRED)
            elif close and not close.applied:
                reply = CLOSE
            else:
                reply = self._answer_in_session(db, name, command, connection_id)
                if close:
                    reply = CLOSE
        if delay:
            time.sleep(delay / 1000.0)
        return reply

    def _answer_in_session(self, db, name, command, connection_id):
        """As a replica set's primary, a retryable write that names its session's transaction
        number is applied once: the same number again gets the first reply, a lower one an
        error. A standalone server ignores the session fields."""
        lsid, txn = command.get("lsid"), command.get("txnNumber")
        if self.replica_set is None or name not in RETRYABLE_WRITES or \
                not isinstance(lsid, Doc) or txn is None:
            return self._answer(db, name, command, connection_id)
        txn = integer(txn, "txnNumber")
        session = encode_value(lsid)
        last = self.sessions.get(session)
        if last is not None and txn == last[0]:
            return deep_copy(last[1])
        if last is not None and txn < last[0]:
            return CommandError(225, f"Cannot start transaction {txn} on session because a "
                                     f"newer transaction {last[0]} has already started").reply()
        reply = self._answer(db, name, command, connection_id)
        if isinstance(reply, dict) and reply.get("ok") == 1.0:  # executed, also with errors
            self.sessions[session] = (txn, deep_copy(reply))
        return reply

    def _answer(self, db, name, command, connection_id):
        if self.replica_set is not None and self.replica_set.in_election():
            refusal = self.replica_set.refusal(name, command)
            if refusal is not None:
                return deep_copy(refusal)
        override = self._take_control("reply", name)
        if override:
            return override.reply
        failure = self._take_control("fail", name)
        if failure and failure.statement is None:
            return failure.reply
        concern = self._take_control("concern", name)
        rollback = self._take_control("rollback", name) if name in RETRYABLE_WRITES else None
        before = self._documents_of(db, command, name) if rollback else None
        handler = self.commands.get(name)
        if handler is None:
            return CommandError(59, f"no such command: '{name}'").reply()
        if name.startswith("standin") and db != "admin":
            return CommandError(13, f"{name} may only be run against the admin database.").reply()
        if failure:
            error = failure.reply["writeErrors"][0]
            self.failing_statement = (failure.statement, error["code"], error["errmsg"])
        uncovered = self.coverage.uncovered(self.store, db, name, command)
        try:
            reply = handler(db, command, connection_id)
        except CommandError as error:
            return error.reply()
        except Exception as error:  # a fault of the stand-in itself: report it, keep serving
            log.exception("command %s failed", name)
            return CommandError(1, f"internal error in {name}: {error!r}").reply()
        finally:
            self.failing_statement = None
        if name in WRITE_COMMANDS:
            self.dirty = True
        if reply.get("ok") == 1.0:
            self.coverage.note(uncovered, self.drivers.get(connection_id, ""))
        if concern and reply.get("ok") == 1.0:
            reply["writeConcernError"] = deep_copy(concern.reply)
        if rollback:
            self._roll_back(db, self._collection_name(command, db), before)
        return reply

    def _documents_of(self, db, command, name):
        """The documents of the command's collection as they stand (None: no such collection),
        for a rollback of the command."""
        collection = self.store.collection(db, self._collection_name(command, db))
        return None if collection is None else dict(collection.documents)

    def _roll_back(self, db, name, documents):
        """The collection back to the documents it held (none: it did not exist)."""
        if documents is None:
            self.store.drop_collection(db, name)
        else:
            self.store.collection(db, name).documents = documents

    def _controlled(self, name):
        """True when a test control names the command (read without the server's lock: a
        control is in place before the command it is meant for arrives)."""
        return any(control.command == name for control in tuple(self.controls))

    def _take_control(self, kind, name):
        if name.startswith("standin"):
            return None
        for control in self.controls:
            if control.kind == kind and control.applies_to(name):
                if control.after > 0:
                    control.after -= 1
                    continue
                control.count -= 1
                if control.count <= 0:
                    self.controls.remove(control)
                return control
        return None

    # -- handshake and server information ------------------------------------------------------

    def hello(self, db, command, connection_id):
        client = command.get("client")
        driver = client.get("driver") if isinstance(client, Doc) else None
        if isinstance(driver, Doc) and isinstance(driver.get("name"), str):
            self.drivers[connection_id] = driver.get("name")
        reply = {}
        if truthy(command.get("helloOk")):
            reply["helloOk"] = True
        electing = self.replica_set is not None and self.replica_set.in_election()
        reply["isWritablePrimary" if command.first_key() == "hello" else "ismaster"] = \
            not electing
        if self.replica_set is not None:
            member = self.replica_set.address
            # No topologyVersion: the drivers then poll with hello instead of streaming it.
            reply.update({
                "hosts": [member], "setName": self.replica_set.name, "setVersion": 1,
                "secondary": electing, "me": member,
                "logicalSessionTimeoutMinutes": SESSION_TIMEOUT_MINUTES,
            })
            if not electing:
                reply.update({"primary": member, "electionId": self.replica_set.election_id})
        reply.update({
            "maxBsonObjectSize": self.limits.max_bson_size,
            "maxMessageSizeBytes": self.limits.max_message_size,
            "maxWriteBatchSize": self.limits.max_write_batch,
            "localTime": DateTime(int(time.time() * 1000)),
            "connectionId": connection_id, "minWireVersion": 0,
            "maxWireVersion": MAX_WIRE_VERSION, "readOnly": False, "ok": 1.0,
        })
        return reply

    def build_info(self, db, command, connection_id):
        return {"version": "6.0.0", "gitVersion": "0", "versionArray": [6, 0, 0, 0],
                "bits": 64, "debug": False, "maxBsonObjectSize": self.limits.max_bson_size,
                "storageEngines": ["inMemory"], "ok": 1.0}

    # -- databases and collections ---------------------------------------------------------------

    def list_databases(self, db, command, connection_id):
        names = sorted(set(self.store.databases) | set(SYSTEM_DATABASES))
        if truthy(command.get("nameOnly")):
            return {"databases": [{"name": n} for n in names], "ok": 1.0}
        entries, total = [], 0
        for name in names:
            collections = self.store.databases.get(name, {})
            size = sum(len(encode_document(d)) for c in collections.values()
                       for d in c.documents.values())
            total += size
            entries.append({"name": name, "sizeOnDisk": Int64(size), "empty": size == 0})
        return {"databases": entries, "totalSize": Int64(total),
                "totalSizeMb": Int64(total >> 20), "ok": 1.0}

    def list_collections(self, db, command, connection_id):
        predicate = compile_filter(command.get("filter"))
        name_only = truthy(command.get("nameOnly"))
        batch = []
        for name in self.store.databases.get(db, {}):
            entry = Doc([("name", name), ("type", "collection"), ("options", Doc()),
                         ("info", Doc([("readOnly", False)])),
                         ("idIndex", Doc([("v", 2), ("key", Doc([("_id", 1)])),
                                          ("name", "_id_")]))])
            if predicate(entry):
                batch.append(Doc(entry.items[:2]) if name_only else entry)
        return self._listing(f"{db}.$cmd.listCollections", batch, command)

    def _listing(self, namespace, entries, command):
        """The reply of a listing command: as MongoDB's, a first batch of 101 entries (or the
        command's cursor.batchSize), then getMore."""
        options = command.get("cursor")
        size = FIRST_BATCH_DEFAULT
        if isinstance(options, Doc) and options.get("batchSize") is not None:
            size = integer(options.get("batchSize"), "batchSize")
        cursor = Cursor(namespace, entries, None)
        first = cursor.batch(size, self._batch_bytes())
        cursor_id = Int64(0)
        if not cursor.exhausted():
            self._register(cursor)
            cursor_id = cursor.id
        return {"cursor": {"id": cursor_id, "ns": cursor.namespace, "firstBatch": first},
                "ok": 1.0}

    @staticmethod
    def _collection_name(command, db):
        name = command.values()[0]
        if not isinstance(name, str) or not name or not db:
            raise CommandError(73, f"Invalid namespace specified '{db}.{show(name)}'")
        return name

    def create_indexes(self, db, command, connection_id):
        return create_indexes(self.store, db, self._collection_name(command, db), command)

    def list_indexes(self, db, command, connection_id):
        name = self._collection_name(command, db)
        return self._listing(f"{db}.{name}", list_indexes(self.store, db, name), command)

    def create(self, db, command, connection_id):
        name = self._collection_name(command, db)
        if self.store.collection(db, name) is not None:
            raise CommandError(48, f"Collection {db}.{name} already exists.")
        self.store.collection(db, name, create=True)
        return {"ok": 1.0}

    def drop(self, db, command, connection_id):
        name = self._collection_name(command, db)
        if not self.store.drop_collection(db, name):
            raise CommandError(26, "ns not found")
        return {"nIndexesWas": 1, "ns": f"{db}.{name}", "ok": 1.0}

    def drop_database(self, db, command, connection_id):
        self.store.databases.pop(db, None)
        return {"ok": 1.0}

    # -- writes ----------------------------------------------------------------------------------

    def _statements(self, command, field):
        statements = command.get(field)
        if not isinstance(statements, Arr) or \
                any(not isinstance(s, Doc) or isinstance(s, Arr) for s in statements.values()):
            raise CommandError(9, f"BSON field '{command.first_key()}.{field}' is missing or "
                                  "is not an array of objects")
        if len(statements) > self.limits.max_write_batch:
            raise CommandError(16, "Write batch sizes must be between 1 and "
                                   f"{self.limits.max_write_batch}. Got {len(statements)} "
                                   "operations.")
        return statements.values()

    def _write(self, command, field, apply_one):
        """Runs apply_one(statement) -> n for each statement, collecting write errors; an
        ordered write stops at its first error."""
        ordered = truthy(command.get("ordered", True))
        n, errors = 0, []
        for index, statement in enumerate(self._statements(command, field)):
            try:
                if self.failing_statement and self.failing_statement[0] == index:
                    raise CommandError(*self.failing_statement[1:])
                n += apply_one(index, statement)
            except CommandError as error:
                errors.append({"index": index, "code": error.code, "errmsg": error.message})
                if ordered:
                    break
        reply = {"n": n}
        return reply, errors

    @staticmethod
    def _finish(reply, errors):
        if errors:
            reply["writeErrors"] = errors
        reply["ok"] = 1.0
        return reply

    def insert(self, db, command, connection_id):
        name = self._collection_name(command, db)
        namespace = f"{db}.{name}"

        def insert_one(index, doc):
            self.store.collection(db, name, create=True).insert(
                with_id_first(deep_copy(doc)), namespace)
            return 1
        return self._finish(*self._write(command, "documents", insert_one))

    def update(self, db, command, connection_id):
        name = self._collection_name(command, db)
        namespace = f"{db}.{name}"
        modified, upserted = [0], []

        def update_one(index, statement):
            query, change = statement.get("q"), statement.get("u")
            if not isinstance(change, Doc) or isinstance(change, Arr):
                raise CommandError(9, "the update must be an object; pipeline updates are not "
                                      "supported")
            operators = is_operator_update(change)
            multi = truthy(statement.get("multi"))
            if multi and not operators:
                raise CommandError(9, "multi update is not supported for replacement-style "
                                      "update")
            predicate = compile_filter(query)
            collection = self.store.collection(db, name)
            matches = collection.matching(predicate, query) if collection else []
            if not multi:
                matches = matches[:1]
            if matches:
                changed = [(old, apply_operators(old, change) if operators else replace(old, change))
                           for old in matches]
                for old, new in changed:
                    if encode_document(old) != encode_document(new):
                        collection.replace(old, new, namespace)
                        modified[0] += 1
                return len(matches)
            if not truthy(statement.get("upsert")):
                return 0
            seed = upsert_seed(query)
            new = apply_operators(seed, change) if operators else replace(seed, change)
            new = with_id_first(new)
            self.store.collection(db, name, create=True).insert(new, namespace)
            upserted.append({"index": index, "_id": new.get("_id")})
            return 1

        reply, errors = self._write(command, "updates", update_one)
        reply["nModified"] = modified[0]
        if upserted:
            reply["upserted"] = upserted
        return self._finish(reply, errors)

    def find_and_modify(self, db, command, connection_id):
        """Changes the first document the query matches and answers it, as it was or (with
        "new") as it is now; neither removing, upserting, sorting nor a projection."""
        name = self._collection_name(command, db)
        for option in ("remove", "upsert", "sort", "fields"):
            if option in command.keys() and command.get(option) not in (None, False):
                raise CommandError(9, f"findAndModify with '{option}' is not supported")
        query, change = command.get("query"), command.get("update")
        if not isinstance(change, Doc) or isinstance(change, Arr):
            raise CommandError(9, "the update must be an object")
        predicate = compile_filter(query)
        collection = self.store.collection(db, name)
        matches = collection.matching(predicate, query) if collection else []
        if not matches:
            return {"lastErrorObject": {"n": 0, "updatedExisting": False}, "value": None,
                    "ok": 1.0}
        old = matches[0]
        new = apply_operators(old, change) if is_operator_update(change) else replace(old, change)
        if encode_document(old) != encode_document(new):
            collection.replace(old, new, f"{db}.{name}")
        return {"lastErrorObject": {"n": 1, "updatedExisting": True},
                "value": new if truthy(command.get("new")) else old, "ok": 1.0}

    def delete(self, db, command, connection_id):
        name = self._collection_name(command, db)

        def delete_one(index, statement):
            limit = integer(statement.get("limit", 0), "limit")
            if limit not in (0, 1):
                raise CommandError(9, f"The limit field in delete objects must be 0 or 1. "
                                      f"Got {limit}")
            query = statement.get("q")
            predicate = compile_filter(query)
            collection = self.store.collection(db, name)
            matches = collection.matching(predicate, query) if collection else []
            if limit:
                matches = matches[:1]
            for doc in matches:
                collection.delete(doc)
            return len(matches)
        return self._finish(*self._write(command, "deletes", delete_one))

    # -- reads -----------------------------------------------------------------------------------

    def _select(self, db, name, command, query_field, sort=None):
        """The matching documents of a collection, sorted, without the skipped ones."""
        query = command.get(query_field)
        predicate = compile_filter(query)
        collection = self.store.collection(db, name)
        documents = collection.matching(predicate, query) if collection else []
        if sort is not None and len(sort):
            documents = sorted_documents(documents, sort)
        skip = integer(command.get("skip", 0), "skip")
        if skip < 0:
            raise CommandError(51024, "BSON field 'skip' value must be >= 0")
        return documents[skip:]

    def find(self, db, command, connection_id):
        name = self._collection_name(command, db)
        projection = compile_projection(command.get("projection"))
        sort = command.get("sort")
        limit = integer(command.get("limit", 0), "limit")
        size = integer(command.get("batchSize", FIRST_BATCH_DEFAULT), "batchSize")
        if limit < 0 or size < 0:
            raise CommandError(51024, "BSON field 'limit' and 'batchSize' must be >= 0")
        documents = self._select(db, name, command, "filter", sort)
        if projection:
            documents = [projection(d) for d in documents]
        cursor = Cursor(f"{db}.{name}", documents, limit or None)
        batch = cursor.batch(size, self._batch_bytes())
        if cursor.exhausted() or truthy(command.get("singleBatch")):
            cursor_id = Int64(0)
        else:
            self._register(cursor)
            cursor_id = cursor.id
        return {"cursor": {"firstBatch": batch, "id": cursor_id, "ns": cursor.namespace},
                "ok": 1.0}

    def _batch_bytes(self):
        """The documents of one reply must leave room for the reply's own fields."""
        return min(BATCH_BYTES, self.limits.max_message_size - 1024)

    def _register(self, cursor):
        now = time.monotonic()
        for stale in [c for c in self.cursors.values() if now - c.used > CURSOR_IDLE_SECONDS]:
            del self.cursors[stale.id]
        self.cursors[cursor.id] = cursor

    def get_more(self, db, command, connection_id):
        cursor_id = integer(command.get("getMore"), "getMore")
        name = command.get("collection")
        cursor = self.cursors.get(cursor_id)
        if cursor is None:
            raise CommandError(43, f"cursor id {cursor_id} not found")
        if cursor.namespace != f"{db}.{name}":
            raise CommandError(13, f"Requested getMore on namespace '{db}.{name}', but cursor "
                                   f"belongs to a different namespace {cursor.namespace}")
        size = command.get("batchSize")
        # getMore without a batch size (or with 0) returns as much as one reply holds
        batch = cursor.batch(integer(size, "batchSize") or None if size is not None else None,
                             self._batch_bytes())
        if cursor.exhausted():
            del self.cursors[cursor_id]
            cursor_id = 0
        return {"cursor": {"nextBatch": batch, "id": Int64(cursor_id), "ns": cursor.namespace},
                "ok": 1.0}

    def kill_cursors(self, db, command, connection_id):
        ids = command.get("cursors")
        if not isinstance(ids, Arr):
            raise CommandError(9, "BSON field 'killCursors.cursors' is missing")
        killed, missing = [], []
        for value in ids.values():
            cursor_id = integer(value, "cursors")
            found = self.cursors.pop(cursor_id, None)
            (killed if found else missing).append(Int64(cursor_id))
        return {"cursorsKilled": killed, "cursorsNotFound": missing, "cursorsAlive": [],
                "cursorsUnknown": [], "ok": 1.0}

    def count(self, db, command, connection_id):
        name = self._collection_name(command, db)
        documents = self._select(db, name, command, "query")
        limit = abs(integer(command.get("limit", 0), "limit"))
        return {"n": min(len(documents), limit) if limit else len(documents), "ok": 1.0}

    # -- test controls ---------------------------------------------------------------------------

    @staticmethod
    def _control_count(command):
        count = integer(command.get("count", 1), "count")
        if count < 1:
            raise CommandError(2, "count must be at least 1")
        return count

    def _add_control(self, kind, command, **extra):
        target = command.values()[0]
        if not isinstance(target, str) or not target:
            raise CommandError(2, f"{command.first_key()} needs a command name")
        after = integer(command.get("after", 0), "after")
        if after < 0:
            raise CommandError(2, "after must not be negative")
        self.controls.append(Control(kind, target, self._control_count(command), after=after,
                                     **extra))
        return {"ok": 1.0}

    def control_fail(self, db, command, connection_id):
        code = integer(command.get("code", 1), "code")
        message = command.get("errmsg", "injected failure")
        statement = command.get("statement")
        if statement is not None:
            statement = integer(statement, "statement")
            if statement < 0:
                raise CommandError(2, "statement must not be negative")
        if truthy(command.get("writeError")) or statement is not None:
            reply = {"ok": 1.0, "n": 0,
                     "writeErrors": [{"index": 0, "code": code, "errmsg": message}]}
        else:
            reply = {"ok": 0.0, "code": code, "errmsg": message}
        return self._add_control("fail", command, reply=reply, statement=statement)

    def control_step_down(self, db, command, connection_id):
        """The next commands of the name answer as a primary that has just stepped down."""
        return self._add_control("fail", command, reply=NOT_WRITABLE_PRIMARY)

    def control_write_concern_error(self, db, command, connection_id):
        """The next commands of the name run, and their replies carry a writeConcernError: the
        primary applied them, their replication was not confirmed."""
        code = integer(command.get("code", 64), "code")
        message = command.get("errmsg", "waiting for replication timed out")
        error = {"code": code, "codeName": CODE_NAMES.get(code, f"Location{code}"),
                 "errmsg": message, "errInfo": {"wtimeout": True}}
        return self._add_control("concern", command, reply=error)

    def control_roll_back(self, db, command, connection_id):
        """The next writes of the name run and are answered as acknowledged, and are then
        undone: their collection holds again what it held before them."""
        return self._add_control("rollback", command)

    def control_election(self, db, command, connection_id):
        """For the next `ms` milliseconds the set has no primary: hello answers as a secondary
        without a primary, writes NotWritablePrimary (RetryableWriteError), and reads whose
        read preference wants the primary NotPrimaryNoSecondaryOk. Then the member is elected;
        0 elects it at once."""
        if self.replica_set is None:
            raise CommandError(76, "not running with --replica-set")
        ms = integer(command.get("standinElection"), "ms")
        if ms < 0:
            raise CommandError(2, "an election cannot last a negative time")
        self.replica_set.start_election(ms)
        return {"ok": 1.0}

    def control_delay(self, db, command, connection_id):
        """held: the command waits holding the server, so that the others wait behind it as
        behind a long command."""
        delay = integer(command.get("ms", 0), "ms")
        return self._add_control("delay", command, delay_ms=max(delay, 0),
                                 held=truthy(command.get("held")))

    def control_close(self, db, command, connection_id):
        """applied: the command runs first, then the connection closes without its reply."""
        return self._add_control("close", command, applied=truthy(command.get("applied")))

    def control_reply(self, db, command, connection_id):
        reply = command.get("reply")
        if not isinstance(reply, Doc) or isinstance(reply, Arr):
            raise CommandError(2, "standinSetReply needs a reply document")
        return self._add_control("reply", command, reply=reply)

    def control_connection_count(self, db, command, connection_id):
        return {"ok": 1.0, "count": self.connections}

    def _log_command(self, db, name, command, connection_id):
        """Records a command that arrived, with the connection it came on, but neither the
        drivers' handshake and monitoring nor the test controls."""
        if name in MONITORING_COMMANDS or name.startswith("standin"):
            return
        entry = {"command": name, "db": db, "connection": connection_id}
        target = command.get(name)
        if isinstance(target, str):
            entry["collection"] = target
        statements = command.get(STATEMENT_FIELDS.get(name, ""))
        if isinstance(statements, Arr):
            entry["statements"] = len(statements)
        if name == "listDatabases":
            entry["nameOnly"] = truthy(command.get("nameOnly"))
        if len(self.command_log) == COMMAND_LOG_LIMIT:
            self.command_log_dropped += 1
        self.command_log.append(entry)

    def control_command_log(self, db, command, connection_id):
        """The commands that arrived since the last reset or read, oldest first; empties it."""
        reply = {"ok": 1.0, "commands": list(self.command_log),
                 "dropped": self.command_log_dropped}
        self.command_log.clear()
        self.command_log_dropped = 0
        return reply

    def control_uncovered_queries(self, db, command, connection_id):
        """How many queries no index covered since the last reset or read, with the first of
        them described, of every client or (driver: name) of those whose handshake named that
        driver; resets the count."""
        driver = command.get("driver")
        return self.coverage.read_and_reset(driver if isinstance(driver, str) else None)

    def control_reset(self, db, command, connection_id):
        self.coverage = Coverage()
        self.store.databases.clear()
        self.sessions.clear()
        self.cursors.clear()
        self.controls.clear()
        if self.replica_set is not None:
            self.replica_set.end_election()
        self.command_log.clear()
        self.command_log_dropped = 0
        return {"ok": 1.0}
