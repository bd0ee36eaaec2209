"""The MongoDB stand-in, driven by pymongo (an independent client) and by raw wire messages."""

import signal
import socket
import struct
import threading
import time

import bson
import pymongo
import pytest
from bson.codec_options import CodecOptions
from bson.int64 import Int64
from bson.raw_bson import RawBSONDocument
from bson.son import SON
from pymongo.errors import (
    AutoReconnect, BulkWriteError, NetworkTimeout, NotMasterError, OperationFailure,
)

import certificates
from standin_process import StandIn

SCRIPT = "mongo_standin.py"
RAW = CodecOptions(document_class=RawBSONDocument)


def connect(port, **options):
    return pymongo.MongoClient("127.0.0.1", port, serverSelectionTimeoutMS=5000,
                               connectTimeoutMS=5000, **options)


@pytest.fixture(scope="module")
def server():
    with StandIn(SCRIPT) as standin:
        yield standin


@pytest.fixture
def client(server):
    mongo = connect(server.port)
    mongo.admin.command("standinReset", 1)
    yield mongo
    mongo.close()


@pytest.fixture
def coll(client):
    return client.testdb.items


# -- raw wire messages ---------------------------------------------------------------------------


def crc32c(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 * (crc & 1))
    return crc ^ 0xFFFFFFFF


def receive(sock):
    header = sock.recv(16, socket.MSG_WAITALL)
    if len(header) < 16:
        return None
    length = struct.unpack("<i", header[:4])[0]
    return header + sock.recv(length - 16, socket.MSG_WAITALL)


def op_query(sock, namespace, query):
    body = struct.pack("<i", 0) + namespace.encode() + b"\0" + struct.pack("<ii", 0, -1)
    body += bson.encode(query)
    sock.sendall(struct.pack("<iiii", 16 + len(body), 7, 0, 2004) + body)
    reply = receive(sock)
    assert struct.unpack("<i", reply[12:16])[0] == 1  # OP_REPLY
    assert struct.unpack("<i", reply[8:12])[0] == 7  # responseTo
    return bson.decode(reply[36:])


def op_msg(sock, body, sequences=(), checksum=False, corrupt=False):
    """Sends an OP_MSG; returns the reply's (flags, body), or None when the server closed."""
    payload = struct.pack("<I", 1 if checksum else 0) + b"\0" + bson.encode(body)
    for name, docs in sequences:
        section = name.encode() + b"\0" + b"".join(bson.encode(d) for d in docs)
        payload += b"\1" + struct.pack("<i", 4 + len(section)) + section
    message = struct.pack("<iiii", 16 + len(payload) + (4 if checksum else 0), 9, 0, 2013)
    message += payload
    if checksum:
        message += struct.pack("<I", crc32c(message) ^ (1 if corrupt else 0))
    sock.sendall(message)
    reply = receive(sock)
    if reply is None:
        return None
    flags = struct.unpack("<I", reply[16:20])[0]
    if flags & 1:
        assert struct.unpack("<I", reply[-4:])[0] == crc32c(reply[:-4])
        reply = reply[:-4]
    assert reply[20] == 0
    return flags, bson.decode(reply[21:])


@pytest.fixture
def raw_socket(server, client):
    sock = socket.create_connection(("127.0.0.1", server.port), timeout=10)
    yield sock
    sock.close()


# -- handshake and wire protocol -----------------------------------------------------------------


@pytest.mark.parametrize("query, primary_field, hello_ok", [
    ({"isMaster": 1, "helloOk": True, "compression": ["zlib"]}, "ismaster", True),
    ({"ismaster": 1}, "ismaster", False),
    ({"hello": 1, "helloOk": True}, "isWritablePrimary", True),
])
def test_op_query_handshake_announces_a_standalone_without_sessions(raw_socket, query,
                                                                    primary_field, hello_ok):
    reply = op_query(raw_socket, "admin.$cmd", SON(query))
    assert reply[primary_field] is True
    assert reply.get("helloOk", False) is hello_ok
    assert 13 <= reply["maxWireVersion"] <= 21 and reply["minWireVersion"] == 0
    for field in ("maxBsonObjectSize", "maxMessageSizeBytes", "maxWriteBatchSize", "localTime"):
        assert field in reply
    assert reply["ok"] == 1.0 and isinstance(reply["ok"], float)
    for absent in ("logicalSessionTimeoutMinutes", "compression", "setName", "msg"):
        assert absent not in reply


def test_op_query_refuses_other_commands(raw_socket):
    reply = op_query(raw_socket, "testdb.$cmd", {"find": "items"})
    assert reply["ok"] == 0 and reply["code"] == 352


def test_pymongo_connects_and_reads_server_information(client):
    assert client.server_info()["versionArray"][0] == 6
    assert client.admin.command("ping")["ok"] == 1.0
    assert client.admin.command("hello")["isWritablePrimary"] is True


def test_op_msg_document_sequence_and_checksum(raw_socket):
    flags, reply = op_msg(raw_socket, SON([("insert", "items"), ("$db", "testdb")]),
                          sequences=[("documents", [{"_id": 1}, {"_id": 2}])], checksum=True)
    assert flags & 1 and reply["n"] == 2
    flags, reply = op_msg(raw_socket, SON([("count", "items"), ("$db", "testdb")]))
    assert flags == 0 and reply["n"] == 2
    assert op_msg(raw_socket, SON([("ping", 1), ("$db", "admin")]), checksum=True,
                  corrupt=True) is None


def test_op_msg_without_db_is_refused(raw_socket):
    assert op_msg(raw_socket, {"ping": 1})[1]["code"] == 40571


def test_unacknowledged_write_gets_no_reply_and_is_applied(server, client):
    unacknowledged = connect(server.port, w=0)
    unacknowledged.testdb.items.insert_one({"_id": 5})
    unacknowledged.admin.command("ping")  # answered after the insert on the same connection
    unacknowledged.close()
    assert client.testdb.items.find_one({"_id": 5}) == {"_id": 5}


def test_generic_command_fields_are_tolerated_and_unknown_commands_refused(client, coll):
    coll.insert_one({"_id": 1})
    command = SON([("find", "items"), ("filter", {}), ("lsid", {"id": bson.Binary(b"0" * 16, 4)}),
                   ("txnNumber", Int64(1)), ("$readPreference", {"mode": "primary"}),
                   ("$clusterTime", {"clusterTime": bson.Timestamp(1, 1)}),
                   ("readConcern", {}), ("writeConcern", {"w": 1}), ("comment", "x")])
    assert client.testdb.command(command)["cursor"]["firstBatch"] == [{"_id": 1}]
    with pytest.raises(OperationFailure) as failure:
        client.testdb.command("aggregate", "items", pipeline=[], cursor={})
    assert failure.value.code == 59
    assert failure.value.details["codeName"] == "CommandNotFound"


# -- documents kept byte for byte ----------------------------------------------------------------


def element(kind, name, payload):
    return bytes([kind]) + name.encode() + b"\0" + payload


def raw_document(*elements):
    body = b"".join(elements)
    return struct.pack("<i", len(body) + 5) + body + b"\0"


def string(text):
    return struct.pack("<i", len(text) + 1) + text.encode() + b"\0"


def every_type_document():
    links = raw_document(
        element(3, "0000000000", raw_document(element(2, "type", string("version")),
                                              element(2, "id", string("abc")))),
        element(2, "0000000001", string("second")))
    return raw_document(
        element(7, "_id", bytes(range(12))),
        element(2, "zeta", string("first by order, not by name")),
        element(1, "double", struct.pack("<d", -0.0)),
        element(4, "_links", links),
        element(4, "plain", raw_document(element(16, "0", struct.pack("<i", 1)))),
        element(5, "binary", struct.pack("<iB", 3, 0x80) + b"\0\1\2"),
        element(8, "bool", b"\1"),
        element(9, "date", struct.pack("<q", -1)),
        element(10, "null", b""),
        element(11, "regex", b"^a.*\0im\0"),
        element(13, "code", string("function () {}")),
        element(16, "int32", struct.pack("<i", -7)),
        element(17, "timestamp", struct.pack("<II", 2, 1)),
        element(18, "int64", struct.pack("<q", 1 << 40)),
        element(19, "decimal", bytes(16)),
        element(0xFF, "min", b""),
        element(0x7F, "max", b""))


def test_every_type_and_array_element_names_round_trip_exactly(coll):
    data = every_type_document()
    coll.insert_one(RawBSONDocument(data))
    raw = coll.with_options(codec_options=RAW)
    assert raw.find_one().raw == data
    coll.update_one({"_id": bson.ObjectId(bytes(range(12)))}, {"$set": {"int32": 8}})
    int32 = element(16, "int32", struct.pack("<i", -7))
    assert raw.find_one().raw == data.replace(int32, element(16, "int32", struct.pack("<i", 8)))
    # like MongoDB, an update that changes an array renames its elements "0", "1", ...
    coll.update_one({}, {"$push": {"_links": "third"}})
    stored = raw.find_one().raw
    assert b"0000000000" not in stored
    assert element(2, "1", string("second")) + element(2, "2", string("third")) in stored


def test_id_moves_to_the_front_and_is_generated_when_missing(coll):
    coll.insert_one(RawBSONDocument(bson.encode(SON([("a", 1), ("_id", 2)]))))
    coll.insert_one(RawBSONDocument(bson.encode({"b": 1})))
    first, second = coll.with_options(codec_options=RAW).find()
    assert list(bson.decode(first.raw).keys()) == ["_id", "a"]
    assert isinstance(bson.decode(second.raw)["_id"], bson.ObjectId)


# -- queries -------------------------------------------------------------------------------------

QUERY_DOCUMENTS = [
    {"_id": 1, "name": "a", "n": 1, "tags": ["x", "y"], "sub": {"k": "v", "deep": {"z": 1}}},
    {"_id": 2, "name": "b", "n": 2.5, "tags": ["y"], "links": [{"id": "p", "t": 1}, {"id": "q"}]},
    {"_id": 3, "name": "c", "n": Int64(3), "links": [{"id": "q", "t": 2}], "enabled": True},
    {"_id": 4, "name": "d", "n": "text", "sub": {"k": "w"}, "enabled": False, "none": None},
    {"_id": 5, "name": "e", "matrix": [[1, 2], [3]], "nums": [1, 9]},
]


@pytest.mark.parametrize("query, expected", [
    ({}, [1, 2, 3, 4, 5]),
    ({"name": "b"}, [2]),
    ({"n": 1.0}, [1]),
    ({"n": 3}, [3]),
    ({"tags": "y"}, [1, 2]),
    ({"tags": ["y"]}, [2]),
    ({"tags": ["y", "x"]}, []),
    ({"sub.k": "w"}, [4]),
    ({"sub.deep.z": 1}, [1]),
    ({"sub": {"k": "w"}}, [4]),
    ({"sub": {"k": "v"}}, []),
    ({"links.id": "q"}, [2, 3]),
    ({"links.0.id": "q"}, [3]),
    ({"tags.1": "y"}, [1]),
    ({"matrix": [3]}, [5]),
    # A list of documents equals one with the same documents in order, fields in order.
    ({"links": [{"id": "p", "t": 1}, {"id": "q"}]}, [2]),
    ({"links": [{"t": 1, "id": "p"}, {"id": "q"}]}, []),
    ({"links": [{"id": "q"}, {"id": "p", "t": 1}]}, []),
    ({"none": None}, [1, 2, 3, 4, 5]),
    ({"missing": {"$eq": None}}, [1, 2, 3, 4, 5]),
    ({"enabled": {"$ne": True}}, [1, 2, 4, 5]),
    ({"tags": {"$ne": "x"}}, [2, 3, 4, 5]),
    ({"name": {"$in": ["a", "e", "zz"]}}, [1, 5]),
    ({"tags": {"$in": ["x"]}}, [1]),
    ({"name": {"$nin": ["a", "b"]}}, [3, 4, 5]),
    ({"sub": {"$exists": True}}, [1, 4]),
    ({"links.t": {"$exists": False}}, [1, 4, 5]),
    ({"n": {"$gt": 1}}, [2, 3]),
    ({"n": {"$gte": 1, "$lt": 3}}, [1, 2]),
    ({"n": {"$lte": "zz"}}, [4]),
    ({"nums": {"$gt": 4, "$lt": 6}}, [5]),
    ({"nums": {"$elemMatch": {"$gt": 4, "$lt": 6}}}, []),
    ({"nums": {"$elemMatch": {"$gt": 4, "$lt": 10}}}, [5]),
    ({"links": {"$elemMatch": {"id": "q", "t": 2}}}, [3]),
    ({"links": {"$elemMatch": {"id": "p", "t": 2}}}, []),
    ({"tags": {"$all": ["y", "x"]}}, [1]),
    ({"links.id": {"$all": ["q"]}}, [2, 3]),
    ({"tags": {"$all": []}}, []),
    ({"tags": {"$size": 1}}, [2]),
    ({"links": {"$size": 2}, "links.id": {"$all": ["q", "p"]}}, [2]),
    ({"name": {"$size": 0}}, []),
    ({"$and": [{"tags": "y"}, {"n": {"$gt": 2}}]}, [2]),
    ({"$or": [{"name": "a"}, {"sub.k": "w"}]}, [1, 4]),
    ({"$and": [{"enabled": True}, {"links.id": "q"}, {"links.t": 2}]}, [3]),
])
def test_query_semantics(coll, query, expected):
    coll.insert_many(QUERY_DOCUMENTS)
    assert [d["_id"] for d in coll.find(query)] == expected
    assert coll.database.command("count", "items", query=query)["n"] == len(expected)


@pytest.mark.parametrize("query", [
    {"a": {"$where": 1}}, {"$nor": [{"a": 1}]}, {"a": {"$in": 1}}, {"$and": []},
    {"a": {"$all": 1}}, {"a": {"$size": -1}}, {"a": {"$size": 1.5}},
])
def test_query_errors(coll, query):
    coll.insert_one({"_id": 1})
    with pytest.raises(OperationFailure) as failure:
        list(coll.find(query))
    assert failure.value.code == 2


# -- projection, sort, skip, limit and batches ---------------------------------------------------


@pytest.mark.parametrize("projection, expected", [
    ({"b": 1}, {"_id": 1, "b": 2}),
    ({"b": 1, "_id": 0}, {"b": 2}),
    ({"_id": 1}, {"_id": 1}),
    ({"_id": 0}, {"a": {"x": 1, "y": 2}, "b": 2, "l": [{"x": 1, "y": 1}, 7]}),
    ({"a": 0, "l": 0}, {"_id": 1, "b": 2}),
    ({"a.x": 1, "l.y": 1}, {"_id": 1, "a": {"x": 1}, "l": [{"y": 1}]}),
    ({"a.x": 0, "l.x": 0}, {"_id": 1, "a": {"y": 2}, "b": 2, "l": [{"y": 1}, 7]}),
])
def test_projection(coll, projection, expected):
    coll.insert_one({"_id": 1, "a": {"x": 1, "y": 2}, "b": 2, "l": [{"x": 1, "y": 1}, 7]})
    assert coll.find_one({}, projection) == expected


@pytest.mark.parametrize("projection, code", [({"a": 1, "b": 0}, 31254), ({"a": 0, "b": 1}, 31253),
                                              ({"a": 1, "a.b": 1}, 31249)])
def test_projection_errors(coll, projection, code):
    coll.insert_one({"_id": 1})
    with pytest.raises(OperationFailure) as failure:
        coll.find_one({}, projection)
    assert failure.value.code == code


@pytest.mark.parametrize("sort, expected", [
    ([("k", 1), ("_id", -1)], [4, 2, 3, 1, 5]),
    ([("k", -1), ("_id", 1)], [5, 1, 3, 2, 4]),
    ([("arr", 1), ("_id", 1)], [4, 5, 1, 3, 2]),
    ([("arr", -1), ("_id", 1)], [2, 5, 1, 3, 4]),
])
def test_sort(coll, sort, expected):
    coll.insert_many([{"_id": 1, "k": 2, "arr": [5, 1]}, {"_id": 2, "k": 1, "arr": [9]},
                      {"_id": 3, "k": 1.5, "arr": 3}, {"_id": 4, "k": 1},
                      {"_id": 5, "k": "s", "arr": [-1, 8]}])
    assert [d["_id"] for d in coll.find({}, sort=sort)] == expected


def test_sort_by_object_ids_and_by_mixed_ids(coll):
    ids = [bson.ObjectId(bytes([b]) * 12) for b in (0x5a, 0x01, 0xff, 0x80)]
    coll.insert_many([{"_id": i} for i in ids])
    assert [d["_id"] for d in coll.find(sort=[("_id", 1)])] == sorted(ids)
    assert [d["_id"] for d in coll.find(sort=[("_id", -1)])] == sorted(ids, reverse=True)
    coll.insert_many([{"_id": 7}, {"_id": "text"}])  # numbers, then strings, then ObjectIds
    assert [d["_id"] for d in coll.find(sort=[("_id", 1)])] == [7, "text", *sorted(ids)]


def test_skip_limit_and_batches_through_get_more(client, coll):
    coll.insert_many([{"_id": i} for i in range(250)])
    db = client.testdb
    first = db.command("find", "items", skip=10, limit=215, batchSize=100)["cursor"]
    assert [d["_id"] for d in first["firstBatch"]] == list(range(10, 110))
    assert first["ns"] == "testdb.items" and first["id"] != 0
    second = db.command("getMore", first["id"], collection="items", batchSize=100)["cursor"]
    assert [d["_id"] for d in second["nextBatch"]] == list(range(110, 210))
    last = db.command("getMore", second["id"], collection="items")["cursor"]
    assert [d["_id"] for d in last["nextBatch"]] == list(range(210, 225)) and last["id"] == 0
    assert len(list(coll.find())) == 250  # pymongo follows the cursor itself
    assert len(db.command("find", "items", batchSize=5, singleBatch=True)["cursor"]["firstBatch"]) == 5
    assert db.command("find", "items", batchSize=5, singleBatch=True)["cursor"]["id"] == 0
    assert db.command("count", "items", query={"_id": {"$gte": 200}}, skip=5, limit=100)["n"] == 45


def test_kill_cursors_and_unknown_cursor(client, coll):
    coll.insert_many([{"_id": i} for i in range(10)])
    db = client.testdb
    cursor_id = db.command("find", "items", batchSize=2)["cursor"]["id"]
    reply = db.command("killCursors", "items", cursors=[cursor_id, Int64(12345)])
    assert reply["cursorsKilled"] == [cursor_id] and reply["cursorsNotFound"] == [12345]
    with pytest.raises(OperationFailure) as failure:
        db.command("getMore", cursor_id, collection="items")
    assert failure.value.code == 43


# -- updates -------------------------------------------------------------------------------------

START = SON([("_id", 1), ("a", 1), ("sub", {"x": 1}), ("list", [1, 2, 3, 2]),
             ("links", [{"type": "t", "id": "p"}, {"type": "t", "id": "q"}])])


@pytest.mark.parametrize("update, expected", [
    ({"$set": {"a": 5}}, SON([("_id", 1), ("a", 5), ("sub", {"x": 1}), ("list", [1, 2, 3, 2]),
                             ("links", START["links"])])),
    ({"$set": {"zz": 1, "b.c": 2, "sub.y": 3}},
     SON([*START.items(), ("b", {"c": 2}), ("zz", 1)]) | {"sub": {"x": 1, "y": 3}}),
    # Names that are numbers by their value, other names as text ("3" < "20" < "sub").
    ({"$set": {"sub.10": "ten", "sub.b": "b", "sub.9": "nine", "20": 0, "3": 0}},
     SON([*START.items(), ("3", 0), ("20", 0)]) |
     {"sub": SON([("x", 1), ("9", "nine"), ("10", "ten"), ("b", "b")])}),
    ({"$set": {"list.1": 9, "list.5": 8}},
     SON([*START.items()]) | {"list": [1, 9, 3, 2, None, 8]}),
    ({"$set": {}}, START),
    ({"$unset": {"a": "", "sub.x": 1, "list.0": 1, "missing.deep": 1}},
     SON([("_id", 1), ("sub", {}), ("list", [None, 2, 3, 2]), ("links", START["links"])])),
    ({"$push": {"list": 4, "new": 1}}, SON([*START.items(), ("new", [1])]) |
     {"list": [1, 2, 3, 2, 4]}),
    ({"$push": {"list": {"$each": [5, 6]}}}, SON(START) | {"list": [1, 2, 3, 2, 5, 6]}),
    ({"$addToSet": {"list": {"$each": [3, 7, 7]}}}, SON(START) | {"list": [1, 2, 3, 2, 7]}),
    ({"$pull": {"list": 2}}, SON(START) | {"list": [1, 3]}),
    ({"$pull": {"list": {"$gte": 2}, "none": 1}}, SON(START) | {"list": [1]}),
    ({"$pull": {"links": {"id": "p"}}}, SON(START) | {"links": [{"type": "t", "id": "q"}]}),
    ({"b": 1, "a": 2}, SON([("_id", 1), ("b", 1), ("a", 2)])),
    (SON([("a", 2), ("_id", 1)]), SON([("_id", 1), ("a", 2)])),
])
def test_update_operators_and_replacement(coll, update, expected):
    coll.insert_one(START)
    result = coll.update_one({"_id": 1}, update) if next(iter(update), "$").startswith("$") \
        else coll.replace_one({"_id": 1}, update)
    assert result.matched_count == 1
    assert result.modified_count == (0 if expected == START else 1)
    stored = coll.with_options(codec_options=RAW).find_one().raw
    assert stored == bson.encode(expected)


@pytest.mark.parametrize("update, code", [
    ({"$set": {"_id": 2}}, 66),
    ({"_id": 2, "a": 1}, 66),
    ({"$pull": {"a": 1}}, 2),
    ({"$push": {"a": 1}}, 2),
    ({"$set": {"a.b": 1}}, 28),
    ({"$set": {"sub": 1}, "$unset": {"sub.x": 1}}, 40),
    ({"$inc": {"a": 1}}, 9),
    ({"$set": {"a..b": 1}}, 56),
])
def test_update_errors_are_write_errors_and_change_nothing(client, coll, update, code):
    coll.insert_one(START)
    reply = client.testdb.command("update", "items", updates=[{"q": {"_id": 1}, "u": update}])
    assert reply["ok"] == 1.0 and reply["n"] == 0
    assert [(e["index"], e["code"]) for e in reply["writeErrors"]] == [(0, code)]
    assert reply["writeErrors"][0]["errmsg"]
    assert coll.with_options(codec_options=RAW).find_one().raw == bson.encode(START)


def test_upsert_builds_from_the_query_then_updates_in_place(client, coll):
    query = SON([("_id", 7), ("kind", {"$eq": "k"}), ("$and", [{"sub.x": 1}]), ("n", {"$gt": 1})])
    db = client.testdb
    reply = db.command("update", "items", updates=[
        {"q": query, "u": {"$set": {"v": 1}}, "upsert": True},
        {"q": {"_id": 8}, "u": {"r": 1}, "upsert": True},
        {"q": {"_id": 8}, "u": {"r": 2}, "upsert": True}])
    assert (reply["n"], reply["nModified"]) == (3, 1)
    assert reply["upserted"] == [{"index": 0, "_id": 7}, {"index": 1, "_id": 8}]
    assert list(coll.find()) == [{"_id": 7, "kind": "k", "sub": {"x": 1}, "v": 1},
                                 {"_id": 8, "r": 2}]
    generated = coll.update_one({"name": "x"}, {"$set": {"v": 2}}, upsert=True).upserted_id
    assert coll.find_one({"_id": generated}) == {"_id": generated, "name": "x", "v": 2}


def test_multi_update_and_not_modified_documents(coll):
    coll.insert_many([{"_id": 1, "g": 1, "v": 0}, {"_id": 2, "g": 1, "v": 1}, {"_id": 3, "g": 2}])
    result = coll.update_many({"g": 1}, {"$set": {"v": 1}})
    assert (result.matched_count, result.modified_count) == (2, 1)
    assert coll.update_one({"g": 1}, {"$set": {"v": 2}}).modified_count == 1
    assert [d.get("v") for d in coll.find()] == [2, 1, None]
    assert coll.update_one({"g": 9}, {"$set": {"v": 3}}).matched_count == 0


def test_find_and_modify_answers_the_first_match_as_changed(client, coll):
    coll.insert_many([{"_id": 1, "g": 1, "v": 0}, {"_id": 2, "g": 1, "v": 0}])
    reply = client.testdb.command("findAndModify", "items", query={"g": 1},
                                  update={"$set": {"v": 5, "w": 1}}, new=True)
    assert reply["value"] == {"_id": 1, "g": 1, "v": 5, "w": 1}
    assert reply["lastErrorObject"]["n"] == 1
    reply = client.testdb.command("findAndModify", "items", query={"_id": 2},
                                  update={"$set": {"v": 6}})
    assert reply["value"] == {"_id": 2, "g": 1, "v": 0}  # without "new": as it was
    assert [d["v"] for d in coll.find()] == [5, 6]
    reply = client.testdb.command("findAndModify", "items", query={"_id": 9},
                                  update={"$set": {"v": 1}}, new=True)
    assert (reply["value"], reply["lastErrorObject"]["n"]) == (None, 0)
    refusals = ({"update": {"$set": {"_id": 3}}}, {"update": {"$set": {"v": 1}}, "upsert": True})
    for refused in refusals:
        with pytest.raises(OperationFailure):
            client.testdb.command("findAndModify", "items", query={"_id": 1}, **refused)
    assert coll.find_one({"_id": 1}) == {"_id": 1, "g": 1, "v": 5, "w": 1}


@pytest.mark.parametrize("ordered, inserted", [(True, [1, 2]), (False, [1, 2, 3])])
def test_duplicate_ids_and_ordered_writes(coll, ordered, inserted):
    with pytest.raises(BulkWriteError) as failure:
        coll.insert_many([{"_id": 1}, {"_id": 2}, {"_id": 1.0}, {"_id": 3}], ordered=ordered)
    errors = failure.value.details["writeErrors"]
    assert [(e["index"], e["code"]) for e in errors] == [(2, 11000)]
    assert [d["_id"] for d in coll.find()] == inserted


def test_delete_one_or_all_matches(client, coll):
    coll.insert_many([{"_id": i, "g": i % 2} for i in range(6)])
    assert coll.delete_one({"g": 1}).deleted_count == 1
    assert coll.delete_many({"g": 1}).deleted_count == 2
    assert [d["_id"] for d in coll.find()] == [0, 2, 4]
    reply = client.testdb.command("delete", "items", deletes=[{"q": {}, "limit": 2}])
    assert reply["writeErrors"][0]["code"] == 9


# -- databases and collections -------------------------------------------------------------------


def test_databases_and_collections(client):
    client.study.command("create", "widget")
    client.study.version.insert_one({"_id": 1})
    client.other.x.insert_one({"_id": 1})
    assert client.list_database_names() == ["admin", "config", "local", "other", "study"]
    full = client.admin.command("listDatabases")["databases"]
    assert {d["name"]: d["empty"] for d in full}["study"] is False
    reply = client.study.command("listCollections", 1)
    assert reply["cursor"]["id"] == 0 and reply["cursor"]["ns"] == "study.$cmd.listCollections"
    assert [c["name"] for c in reply["cursor"]["firstBatch"]] == ["widget", "version"]
    named = client.study.command("listCollections", 1, nameOnly=True, filter={"name": "version"})
    assert named["cursor"]["firstBatch"] == [{"name": "version", "type": "collection"}]
    paged = client.study.command("listCollections", 1, nameOnly=True, cursor={"batchSize": 1})
    more = client.study.command("getMore", paged["cursor"]["id"],
                                collection="$cmd.listCollections")
    assert [paged["cursor"]["firstBatch"], more["cursor"]["nextBatch"]] == \
        [[{"name": "widget", "type": "collection"}], [{"name": "version", "type": "collection"}]]
    assert more["cursor"]["id"] == 0
    many = client.many
    for n in range(105):
        many[f"c{n}"].insert_one({"_id": 1})
    assert len(many.command("listCollections", 1)["cursor"]["firstBatch"]) == 101
    assert len(many.list_collection_names()) == 105  # pymongo follows the cursor
    with pytest.raises(OperationFailure) as exists:
        client.study.command("create", "widget")
    assert exists.value.code == 48
    client.study.drop_collection("widget")
    with pytest.raises(OperationFailure) as missing:
        client.study.command("drop", "widget")
    assert missing.value.code == 26
    assert client.drop_database("study") is None
    assert client.list_database_names() == ["admin", "config", "local", "many", "other"]
    other = client.other.command("dropDatabase")
    assert other["ok"] == 1.0 and isinstance(other["ok"], float)
    assert list(client.other.x.find()) == []


# -- indexes -------------------------------------------------------------------------------------


def index_list(client, db, collection):
    reply = client[db].command("listIndexes", collection)
    assert reply["cursor"]["id"] == 0 and reply["cursor"]["ns"] == f"{db}.{collection}"
    return [dict(index) for index in reply["cursor"]["firstBatch"]]


def test_create_indexes_is_idempotent_and_refuses_conflicts(client, coll):
    first = client.testdb.command("createIndexes", "items", indexes=[
        {"key": {"_version.id": 1}, "name": "_version.id_1", "sparse": True},
        {"key": {"a": 1, "b": -1}, "name": "a_1_b_-1"}])
    assert (first["numIndexesBefore"], first["numIndexesAfter"],
            first["createdCollectionAutomatically"]) == (1, 3, True)
    again = client.testdb.command("createIndexes", "items", indexes=[
        {"key": {"a": 1, "b": -1}, "name": "a_1_b_-1", "background": True},
        {"key": {"_id": 1}, "name": "_id_"}])
    assert (again["numIndexesBefore"], again["numIndexesAfter"], again["note"]) == \
        (3, 3, "all indexes already exist")
    assert coll.create_index("c") == "c_1"  # pymongo names it as MongoDB does
    assert index_list(client, "testdb", "items") == [
        {"v": 2, "key": {"_id": 1}, "name": "_id_"},
        {"v": 2, "key": {"_version.id": 1}, "name": "_version.id_1", "sparse": True},
        {"v": 2, "key": {"a": 1, "b": -1}, "name": "a_1_b_-1"},
        {"v": 2, "key": {"c": 1}, "name": "c_1"}]
    for spec, code in [
            ({"key": {"a": -1}, "name": "a_1_b_-1"}, 86),   # the name of another key
            ({"key": {"c": 1}, "name": "c_up"}, 85),        # the key under another name
            ({"key": {"c": 1}, "name": "c_1", "sparse": True}, 85),  # other options
            ({"key": {"d": 1}}, 9), ({"name": "d_1"}, 9), ({"key": {}, "name": "e"}, 67),
            ({"key": {"d": "text"}, "name": "d_text"}, 67),
            ({"key": {"d": 1}, "name": "d_1", "expireAfterSeconds": 10}, 67),
            ({"key": {"d": 1}, "name": "d_1", "color": "red"}, 197)]:
        with pytest.raises(OperationFailure) as refused:
            # A refused index leaves out the others of its command.
            client.testdb.command("createIndexes", "items",
                                  indexes=[{"key": {"f": 1}, "name": "f_1"}, spec])
        assert refused.value.code == code, spec
    assert len(index_list(client, "testdb", "items")) == 4
    with pytest.raises(OperationFailure) as missing:
        client.testdb.command("listIndexes", "nothing")
    assert missing.value.code == 26
    coll.drop()
    coll.insert_one({"_id": 1})
    assert index_list(client, "testdb", "items") == [{"v": 2, "key": {"_id": 1}, "name": "_id_"}]


def test_a_unique_index_refuses_a_second_key_also_of_documents_without_its_field(client, coll):
    coll.insert_one({"_id": 1, "name": "a"})
    client.testdb.command("createIndexes", "items", indexes=[
        {"key": {"only": 1}, "name": "only_1", "unique": True},
        {"key": {"name": 1}, "name": "name_1", "unique": True, "sparse": True}])
    assert index_list(client, "testdb", "items")[1] == \
        {"v": 2, "key": {"only": 1}, "name": "only_1", "unique": True}
    # Each document lacking "only" holds null there: a second one is a duplicate, by insert,
    # by upsert and by an update that takes the field away.
    for write in [lambda: coll.insert_one({"_id": 2}),
                  lambda: coll.update_one({"_id": 3}, {"$set": {"name": "c"}}, upsert=True)]:
        with pytest.raises(OperationFailure) as refused:
            write()
        assert refused.value.code == 11000
    coll.insert_one({"_id": 4, "only": 1})
    for update in [{"$unset": {"only": ""}}, {"$set": {"name": "a"}}]:
        with pytest.raises(OperationFailure) as refused:
            coll.update_one({"_id": 4}, update)
        assert refused.value.code == 11000
    coll.insert_one({"_id": 5, "only": 2})  # a sparse index leaves out those without "name"
    assert sorted(d["_id"] for d in coll.find()) == [1, 4, 5]
    # An index that the stored documents already break is refused, and not made.
    with pytest.raises(OperationFailure) as refused:
        client.testdb.command("createIndexes", "items", indexes=[
            {"key": {"other": 1}, "name": "other_1", "unique": True}])
    assert refused.value.code == 11000
    assert len(index_list(client, "testdb", "items")) == 3


def uncovered(client):
    return client.admin.command("standinUncoveredQueries")


def with_indexes(coll, indexes):
    """One document and the indexes, each a key document with "sparse" among its fields."""
    coll.insert_one({"_id": 1, "a": 1})
    for n, spec in enumerate(indexes):
        spec = dict(spec)
        sparse = spec.pop("sparse", False)
        coll.create_index(list(spec.items()), sparse=sparse, name=f"i{n}")


@pytest.mark.parametrize("indexes, query, covered", [
    ([], {"_id": 1}, True),
    ([], {"_id": {"$in": [1, 2]}, "a": 1}, True),
    ([], {"a": 1}, False),
    ([{"a": 1}], {"a": 1}, True),
    ([{"a": 1}], {"a": {"$gte": 1}}, True),
    ([{"a": 1}], {"a": {"$ne": 1}}, False),
    ([{"a": 1}], {"a": {"$exists": True}}, False),
    ([{"a": 1, "b": 1}], {"b": 1}, False),        # only the first key counts
    ([{"a": 1, "b": 1}], {"$and": [{"c": True}, {"a": "v"}, {"$or": [{"b": 1}, {"b": 2}]}]},
     True),
    ([{"a": 1}], {"$or": [{"a": 1}, {"a": 2, "c": 1}]}, True),
    ([{"a": 1}], {"$or": [{"a": 1}, {"c": 1}]}, False),
    ([{"l.id": 1}], {"l": {"$elemMatch": {"id": "x"}}}, True),
    ([{"l": 1}], {"l": {"$elemMatch": {"id": "x"}}}, False),
    ([{"l.id": 1}], {"l.id": "x"}, True),
    ([{"a": 1, "sparse": True}], {"a": "x"}, True),
    ([{"a": 1, "sparse": True}], {"a": None}, False),  # a sparse index lacks the missing ones
    ([{"a": 1, "sparse": True}], {"a": {"$in": ["x", None]}}, False),
])
def test_a_query_is_covered_where_an_index_could_answer_it(client, coll, indexes, query,
                                                           covered):
    with_indexes(coll, indexes)
    uncovered(client)
    list(coll.find(query))
    assert uncovered(client)["count"] == (0 if covered else 1)


@pytest.mark.parametrize("indexes, query, sort, covered", [
    ([], {"_id": {"$in": [1, 2]}}, [("_id", 1)], True),
    ([], {"a": 1}, [("_id", 1)], False),
    ([{"a": 1}], {"a": 1}, [("_id", 1)], False),       # sorted in memory
    ([{"a": 1, "_id": 1}], {"a": 1}, [("_id", 1)], True),
    ([{"a": 1, "_id": 1}], {"a": 1}, [("_id", -1)], True),   # walked backwards
    ([{"a": 1, "_id": 1}], {"a": {"$eq": 1}, "c": 2}, [("_id", 1)], True),
    ([{"a": 1, "_id": 1}], {"a": {"$in": [1, 2]}}, [("_id", 1)], False),
    ([{"a": 1, "_id": 1}], {"a": 1}, [("a", 1), ("_id", 1)], True),
    ([{"a": 1, "b": 1, "_id": 1}], {"a": 1}, [("_id", 1)], False),  # b is not bound
    ([{"a": 1, "b": -1}], {"a": 1}, [("b", 1), ("c", 1)], False),
    ([{"a": 1, "b": 1, "c": -1}], {"a": 1}, [("b", 1), ("c", 1)], False),  # mixed directions
    ([{"a": 1, "sparse": True}, {"_id": 1, "a": 1}], {"a": 1}, [("_id", 1)], False),
])
def test_a_sorted_find_is_covered_where_one_index_serves_its_filter_and_order(
        client, coll, indexes, query, sort, covered):
    with_indexes(coll, indexes)
    uncovered(client)
    list(coll.find(query, sort=sort))
    seen = uncovered(client)
    assert seen["count"] == (0 if covered else 1)
    if not covered:
        assert seen["queries"][0]["sort"] == show_sort(sort)


def show_sort(sort):
    return "{ " + ", ".join(f"{k}: {d}" for k, d in sort) + " }"


def test_uncovered_queries_of_every_kind_are_counted_and_described(client, coll):
    coll.insert_many([{"_id": 1, "a": 1}, {"_id": 2, "a": 2}])
    coll.create_index("a")
    uncovered(client)
    coll.find_one({"b": 1})
    client.testdb.command("count", "items", query={"b": 1})
    coll.update_many({"b": 1}, {"$set": {"c": 1}})
    coll.update_one({"a": 1}, {"$set": {"c": 1}})       # covered
    coll.delete_many({"b": 3})
    coll.find_one_and_update({"b": 1}, {"$set": {"c": 2}})
    list(coll.find())                                    # reads the whole collection by intent
    list(client.testdb.missing.find({"b": 1}))           # nothing to read
    seen = uncovered(client)
    assert seen["count"] == 5
    assert [(q["command"], q["collection"], q["filter"]) for q in seen["queries"]] == [
        ("find", "items", "{ b: 1 }"), ("count", "items", "{ b: 1 }"),
        ("update", "items", "{ b: 1 }"), ("delete", "items", "{ b: 3 }"),
        ("findAndModify", "items", "{ b: 1 }")]
    assert uncovered(client)["count"] == 0  # the read started the count again
    coll.find_one({"b": 1})
    assert client.admin.command("standinUncoveredQueries", driver="mongoc")["count"] == 0
    coll.find_one({"b": 1})
    assert client.admin.command("standinUncoveredQueries", driver="PyMongo")["count"] == 1
    coll.find_one({"b": 1})
    client.admin.command("standinReset")
    assert uncovered(client) == {"ok": 1.0, "count": 0, "queries": []}


# -- test controls -------------------------------------------------------------------------------


def test_fail_command_as_error_or_as_write_error(client, coll):
    admin = client.admin
    admin.command("standinFailCommand", "insert", count=2, code=96, errmsg="injected")
    admin.command("standinFailCommand", "update", count=1, code=121, errmsg="invalid doc",
                  writeError=True)
    for _ in range(2):
        with pytest.raises(OperationFailure) as failure:
            client.testdb.command("insert", "items", documents=[{"_id": 1}])
        assert (failure.value.code, failure.value.details["errmsg"]) == (96, "injected")
    coll.insert_one({"_id": 1})
    reply = client.testdb.command("update", "items", updates=[{"q": {}, "u": {"$set": {"a": 1}}}])
    assert reply == {"ok": 1.0, "n": 0,
                     "writeErrors": [{"index": 0, "code": 121, "errmsg": "invalid doc"}]}
    assert coll.find_one() == {"_id": 1}
    assert coll.update_one({}, {"$set": {"a": 1}}).modified_count == 1


@pytest.mark.parametrize("ordered, stored", [(True, [0, 1]), (False, [0, 1, 3])])
def test_fail_command_for_one_statement(client, coll, ordered, stored):
    client.admin.command("standinFailCommand", "insert", statement=2, code=121, errmsg="refused")
    reply = client.testdb.command("insert", "items", documents=[{"_id": i} for i in range(4)],
                                  ordered=ordered)
    assert reply["writeErrors"] == [{"index": 2, "code": 121, "errmsg": "refused"}]
    assert reply["n"] == len(stored)
    assert [d["_id"] for d in coll.find()] == stored
    coll.insert_one({"_id": 2})  # the control was used up by that one command
    with pytest.raises(OperationFailure):
        client.admin.command("standinFailCommand", "insert", statement=-1)


def test_command_log_names_each_command_and_counts_its_statements(client, coll):
    coll.insert_many([{"_id": i} for i in range(3)])
    coll.bulk_write([pymongo.UpdateOne({"_id": 0}, {"$set": {"a": 1}}),
                     pymongo.UpdateOne({"_id": 1}, {"$set": {"a": 1}}),
                     pymongo.DeleteOne({"_id": 2})])
    list(coll.find({"_id": {"$in": [0, 1]}}, {"_id": 1}))
    client.admin.command("standinFailCommand", "delete")
    with pytest.raises(OperationFailure):
        client.testdb.command("delete", "items", deletes=[{"q": {}, "limit": 0}])
    client.admin.command("ping")
    client.list_database_names()
    log = client.admin.command("standinCommandLog", 1)
    # Every command names the connection it came on: pymongo sent them all on one.
    assert len({entry.pop("connection") for entry in log["commands"]}) == 1
    assert log["commands"] == [
        {"command": "insert", "db": "testdb", "collection": "items", "statements": 3},
        {"command": "update", "db": "testdb", "collection": "items", "statements": 2},
        {"command": "delete", "db": "testdb", "collection": "items", "statements": 1},
        {"command": "find", "db": "testdb", "collection": "items"},
        {"command": "delete", "db": "testdb", "collection": "items", "statements": 1},
        {"command": "ping", "db": "admin"},
        {"command": "listDatabases", "db": "admin", "nameOnly": True},
    ]
    assert log["dropped"] == 0
    assert client.admin.command("standinCommandLog", 1)["commands"] == []  # a read empties it
    coll.find_one()
    client.admin.command("standinReset", 1)
    assert client.admin.command("standinCommandLog", 1)["commands"] == []


def test_lowered_limits_are_announced_and_enforced():
    options = ("--max-write-batch", 3, "--max-bson-size", 4096, "--max-message-size", 30000)
    with StandIn(SCRIPT, *options) as standin:
        mongo = connect(standin.port)
        try:
            hello = mongo.admin.command("hello")
            assert (hello["maxWriteBatchSize"], hello["maxBsonObjectSize"],
                    hello["maxMessageSizeBytes"]) == (3, 4096, 30000)
            with pytest.raises(OperationFailure) as failure:
                mongo.testdb.command("insert", "items", documents=[{"_id": i} for i in range(4)])
            assert failure.value.code == 16
            assert "Got 4 operations" in failure.value.details["errmsg"]
            mongo.admin.command("standinCommandLog", 1)
            mongo.testdb.items.insert_many([{"_id": i} for i in range(10)])  # pymongo splits
            commands = mongo.admin.command("standinCommandLog", 1)["commands"]
            assert [c["statements"] for c in commands] == [3, 3, 3, 1]
            # A body above the BSON limit and its 16 KB allowance is refused, a message above
            # the message limit closes the connection (pymongo checks both itself: sent by hand).
            with socket.create_connection(("127.0.0.1", standin.port), timeout=10) as sock:
                body = SON([("insert", "items"), ("$db", "testdb"),
                            ("documents", [{"text": "x" * 7000} for _ in range(3)])])
                _, reply = op_msg(sock, body)
                assert (reply["ok"], reply["code"]) == (0.0, 10334)
                body["documents"].append({"text": "x" * 10000})
                try:
                    closed = op_msg(sock, body) is None
                except ConnectionResetError:  # closed while the message was still arriving
                    closed = True
                assert closed
            assert len(list(mongo.testdb.items.find())) == 10
        finally:
            mongo.close()


def test_a_write_concern_error_comes_with_the_applied_write(client, coll):
    client.admin.command("standinWriteConcernError", "insert", after=1)
    assert client.testdb.command("insert", "items", documents=[{"_id": 1}]) == \
        {"n": 1, "ok": 1.0}
    reply = client.testdb.command("insert", "items", documents=[{"_id": 2}, {"_id": 3}])
    assert reply == {"n": 2, "ok": 1.0, "writeConcernError": {
        "code": 64, "codeName": "WriteConcernFailed",
        "errmsg": "waiting for replication timed out", "errInfo": {"wtimeout": True}}}
    assert [d["_id"] for d in coll.find()] == [1, 2, 3]
    client.admin.command("standinWriteConcernError", "update", code=100, errmsg="no quorum")
    reply = client.testdb.command("update", "items", updates=[{"q": {"_id": 1}, "u": {"a": 1}}])
    assert reply["writeConcernError"]["errmsg"] == "no quorum"
    assert coll.find_one({"_id": 1}) == {"_id": 1, "a": 1}


def test_a_rolled_back_write_is_acknowledged_and_then_gone(client, coll):
    coll.insert_one({"_id": 1, "n": 1})
    client.admin.command({"standinRollBack": "update", "after": 1})
    coll.update_one({"_id": 1}, {"$set": {"n": 2}})  # let pass
    assert coll.update_one({"_id": 1}, {"$set": {"n": 3}}).modified_count == 1
    assert coll.find_one({"_id": 1}) == {"_id": 1, "n": 2}
    client.admin.command({"standinRollBack": "insert"})
    assert coll.insert_one({"_id": 2}).acknowledged
    assert [d["_id"] for d in coll.find()] == [1]
    # The first insert into a collection: the collection goes with it.
    client.admin.command({"standinRollBack": "insert"})
    client.testdb.other.insert_one({"_id": 1})
    assert "other" not in client.testdb.list_collection_names()
    coll.insert_one({"_id": 3})  # the control was for one write
    assert [d["_id"] for d in coll.find()] == [1, 3]


def test_a_control_applies_after_the_commands_it_lets_pass(client, coll):
    client.admin.command("standinFailCommand", "insert", after=2, count=2, code=96, errmsg="x")
    outcomes = []
    for i in range(5):
        try:
            coll.insert_one({"_id": i})
            outcomes.append("ok")
        except OperationFailure:
            outcomes.append("failed")
    assert outcomes == ["ok", "ok", "failed", "failed", "ok"]
    assert [d["_id"] for d in coll.find()] == [0, 1, 4]
    with pytest.raises(OperationFailure):
        client.admin.command("standinFailCommand", "insert", after=-1)


def test_delay_and_close_connection(server, client, coll):
    admin = client.admin
    impatient = connect(server.port, socketTimeoutMS=300, retryReads=False)
    try:
        admin.command("standinDelay", "find", ms=1500, count=1)
        with pytest.raises(NetworkTimeout):
            impatient.testdb.items.find_one()
        admin.command("standinDelay", "*", ms=100, count=1)
        started = time.monotonic()
        coll.find_one()
        assert time.monotonic() - started >= 0.1
        admin.command("standinCloseConnection", "*", count=1)
        assert impatient.admin.command("ping")["ok"] == 1.0  # handshake commands are spared
        with pytest.raises(AutoReconnect):
            impatient.testdb.items.find_one()
        assert impatient.testdb.items.find_one() is None
    finally:
        impatient.close()


@pytest.mark.parametrize("held", [False, True])
def test_a_command_held_beyond_its_time_limit_is_ended_then(client, coll, held):
    client.admin.command("standinDelay", "createIndexes", ms=60000, held=held, count=1)
    started = time.monotonic()
    with pytest.raises(OperationFailure) as expired:
        client.testdb.command("createIndexes", "items", maxTimeMS=200,
                              indexes=[{"key": {"a": 1}, "name": "a_1"}])
    assert time.monotonic() - started >= 0.2
    assert (expired.value.code, expired.value.details["codeName"]) == (50, "MaxTimeMSExpired")
    assert "items" not in client.testdb.list_collection_names()
    # Within its limit, the command waits and runs.
    client.admin.command("standinDelay", "createIndexes", ms=100, held=held, count=1)
    client.testdb.command("createIndexes", "items", maxTimeMS=5000,
                          indexes=[{"key": {"a": 1}, "name": "a_1"}])
    assert [i["name"] for i in coll.list_indexes()] == ["_id_", "a_1"]


def test_a_handshake_and_a_hello_are_answered_while_a_long_command_holds_the_server(
        server, client, coll):
    coll.insert_one({"_id": 1})
    client.admin.command("standinDelay", "find", ms=8000, held=True, count=1)
    busy = connect(server.port, socketTimeoutMS=60000)
    finds = []
    long_find = threading.Thread(target=lambda: finds.append(busy.testdb.items.find_one()))
    try:
        long_find.start()
        with socket.create_connection(("127.0.0.1", server.port), timeout=4) as sock:
            assert op_query(sock, "admin.$cmd", SON([("hello", 1)]))["isWritablePrimary"]
            assert op_msg(sock, {"hello": 1, "$db": "admin"})[1]["ok"] == 1.0
        fresh = connect(server.port)
        try:
            assert fresh.admin.command("hello")["isWritablePrimary"] is True
        finally:
            fresh.close()
        assert long_find.is_alive()  # the find still holds the server
        long_find.join()
        assert finds == [{"_id": 1}]
    finally:
        busy.close()


def test_set_reply_answers_as_given(client):
    odd = SON([("cursor", SON([("firstBatch", [{"name": 5}, {"other": "x"}]), ("id", 0)])),
               ("ok", 1.0)])
    client.admin.command("standinSetReply", "listCollections", reply=odd, count=1)
    assert client.study.command("listCollections", 1) == odd
    assert client.study.command("listCollections", 1)["cursor"]["firstBatch"] == []


def test_connection_count_reset_and_admin_only_controls(server, client, coll):
    before = client.admin.command("standinConnectionCount", 1)["count"]
    other = connect(server.port)
    other.admin.command("ping")
    assert client.admin.command("standinConnectionCount", 1)["count"] > before
    other.close()
    coll.insert_one({"_id": 1})
    client.admin.command("standinFailCommand", "find", count=5, code=1, errmsg="x")
    client.admin.command("standinReset", 1)
    assert list(coll.find()) == [] and client.list_database_names() == ["admin", "config", "local"]
    with pytest.raises(OperationFailure) as failure:
        client.testdb.command("standinReset", 1)
    assert failure.value.code == 13


# -- the primary of a replica set ----------------------------------------------------------------


@pytest.fixture(scope="module")
def primary():
    with StandIn(SCRIPT, "--replica-set", "rs0") as standin:
        yield standin


@pytest.fixture
def rs_client(primary):
    """A client that discovers the set, with retryable reads and writes (pymongo's default)."""
    mongo = pymongo.MongoClient(f"mongodb://127.0.0.1:{primary.port}/?replicaSet=rs0",
                                serverSelectionTimeoutMS=5000, connectTimeoutMS=5000)
    mongo.admin.command("standinReset", 1)
    yield mongo
    mongo.close()


def test_the_primary_of_a_one_member_set_announces_it(primary, rs_client):
    member = f"127.0.0.1:{primary.port}"
    with socket.create_connection(("127.0.0.1", primary.port), timeout=10) as sock:
        reply = op_query(sock, "admin.$cmd", SON([("hello", 1), ("helloOk", True)]))
    assert reply["isWritablePrimary"] is True and reply["secondary"] is False
    assert (reply["setName"], reply["hosts"], reply["primary"], reply["me"]) == \
        ("rs0", [member], member, member)
    assert reply["logicalSessionTimeoutMinutes"] == 30
    assert rs_client.primary == ("127.0.0.1", primary.port)
    rs_client.testdb.items.insert_one({"_id": 1})
    assert rs_client.testdb.items.find_one() == {"_id": 1}


def session_write(sock, txn, command, lsid=b"1" * 16):
    body = SON([*command.items(), ("lsid", {"id": bson.Binary(lsid, 4)}),
                ("txnNumber", Int64(txn)), ("$db", "testdb")])
    return op_msg(sock, body)[1]


def test_a_transaction_number_is_applied_once_per_session(primary, rs_client):
    insert = SON([("insert", "items"), ("documents", [{"_id": 1}])])
    push = SON([("findAndModify", "items"), ("query", {"_id": 1}),
                ("update", {"$push": {"n": 1}}), ("new", True)])
    with socket.create_connection(("127.0.0.1", primary.port), timeout=10) as sock:
        first = session_write(sock, 1, insert)
        assert session_write(sock, 1, insert) == first == {"n": 1, "ok": 1.0}
        changed = session_write(sock, 2, push)
        assert session_write(sock, 2, push) == changed
        assert changed["value"] == {"_id": 1, "n": [1]}
        assert session_write(sock, 1, insert)["code"] == 225  # older than the session's last
        # Another session's number 2 is its own.
        assert session_write(sock, 2, push, lsid=b"2" * 16)["value"]["n"] == [1, 1]
    assert rs_client.testdb.items.find_one() == {"_id": 1, "n": [1, 1]}


def test_a_stepdown_and_a_lost_reply_are_retried_by_the_driver(rs_client):
    admin, items = rs_client.admin, rs_client.testdb.items
    admin.command("standinStepDown", "insert", count=1)
    items.insert_one({"_id": 1})
    admin.command("standinCloseConnection", "insert", applied=True)
    items.insert_one({"_id": 2})  # a second insert of the same document would be refused
    admin.command("standinStepDown", "findAndModify", count=1)
    assert items.find_one_and_update({"_id": 1}, {"$push": {"n": 1}},
                                     return_document=True) == {"_id": 1, "n": [1]}
    admin.command("standinStepDown", "find", count=1)
    assert list(items.find()) == [{"_id": 1, "n": [1]}, {"_id": 2}]
    commands = [entry["command"] for entry in admin.command("standinCommandLog", 1)["commands"]]
    assert commands == ["insert"] * 4 + ["findAndModify"] * 2 + ["find"] * 2


def test_a_stepdown_answers_not_writable_primary_with_the_retry_label(client):
    client.admin.command("standinStepDown", "insert", count=2)
    for _ in range(2):
        with pytest.raises(NotMasterError) as failure:
            client.testdb.command("insert", "items", documents=[{"_id": 1}])
        assert failure.value.details["code"] == 10107
        assert failure.value.details["codeName"] == "NotWritablePrimary"
        assert failure.value.details["errorLabels"] == ["RetryableWriteError"]
    client.testdb.command("insert", "items", documents=[{"_id": 1}])


def member_command(sock, command):
    return op_msg(sock, SON([*command.items(), ("$db", "testdb")]))[1]


def test_an_election_leaves_the_set_without_a_primary_then_elects_it_again(primary, rs_client,
                                                                            client):
    items = rs_client.testdb.items
    items.insert_one({"_id": 1})
    with socket.create_connection(("127.0.0.1", primary.port), timeout=10) as sock:
        before = op_query(sock, "admin.$cmd", SON([("hello", 1)]))["electionId"]
        rs_client.admin.command("standinElection", 60000)
        hello = op_query(sock, "admin.$cmd", SON([("hello", 1)]))
        assert (hello["isWritablePrimary"], hello["secondary"], hello["setName"]) == \
            (False, True, "rs0")
        assert "primary" not in hello and "electionId" not in hello
        write = member_command(sock, SON([("insert", "items"), ("documents", [{"_id": 2}])]))
        assert (write["code"], write["errorLabels"]) == (10107, ["RetryableWriteError"])
        read = SON([("find", "items"), ("filter", {})])
        assert member_command(sock, read)["code"] == 13435
        read["$readPreference"] = {"mode": "primary"}
        assert member_command(sock, read)["codeName"] == "NotPrimaryNoSecondaryOk"
        read["$readPreference"] = {"mode": "primaryPreferred"}
        assert member_command(sock, read)["cursor"]["firstBatch"] == [{"_id": 1}]

        rs_client.admin.command("standinElection", 0)  # elected at once
        elected = op_query(sock, "admin.$cmd", SON([("hello", 1)]))
        assert elected["isWritablePrimary"] is True and elected["electionId"] > before

        # A short election: pymongo waits for the new primary and retries the write once.
        rs_client.admin.command("standinElection", 500)
        items.insert_one({"_id": 2})
        after = op_query(sock, "admin.$cmd", SON([("hello", 1)]))
        assert after["isWritablePrimary"] is True and after["primary"] == after["me"]
        assert after["electionId"] > elected["electionId"]
    assert [d["_id"] for d in items.find()] == [1, 2]
    with pytest.raises(OperationFailure) as standalone:
        client.admin.command("standinElection", 500)
    assert standalone.value.code == 76


# -- concurrency and persistence -----------------------------------------------------------------


def test_concurrent_clients_see_atomic_commands(server, client, coll):
    clients = [connect(server.port) for _ in range(8)]

    def push(mongo, worker):
        for i in range(25):
            mongo.testdb.items.update_one({"_id": 1}, {"$push": {"v": worker * 100 + i}},
                                          upsert=True)
    threads = [threading.Thread(target=push, args=(c, n)) for n, c in enumerate(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for mongo in clients:
        mongo.close()
    assert sorted(coll.find_one()["v"]) == sorted(w * 100 + i for w in range(8) for i in range(25))


@pytest.mark.parametrize("stop_signal", [signal.SIGTERM, signal.SIGINT])
def test_data_directory_survives_a_restart(tmp_path, stop_signal):
    data = every_type_document()
    with StandIn(SCRIPT, "--data", tmp_path) as standin:
        mongo = connect(standin.port)
        mongo.study.items.insert_one(RawBSONDocument(data))
        mongo.study.command("create", "empty")
        mongo.study.items.create_index("a", sparse=True)
        mongo.close()
        standin.process.send_signal(stop_signal)
        assert standin.process.wait(timeout=10) == 0
        assert standin.process.stdout.read() == ""  # only the announcement went to stdout
        standin.process.stdout.close()
        standin.start()
        mongo = connect(standin.port)
        assert mongo.study.items.with_options(codec_options=RAW).find_one().raw == data
        assert mongo.study.list_collection_names() == ["items", "empty"]
        assert [i["name"] for i in mongo.study.items.list_indexes()] == ["_id_", "a_1"]
        mongo.close()


# -- TLS -----------------------------------------------------------------------------------------


def test_tls_serves_a_client_that_trusts_the_certificate_and_no_plain_one(tmp_path):
    made = certificates.make_certificates(str(tmp_path))
    with StandIn(SCRIPT, "--tls", made["cert"], made["key"]) as standin:
        mongo = connect(standin.port, tls=True, tlsCAFile=made["ca_cert"])
        try:
            mongo.db.items.insert_one({"_id": 1, "text": "x" * 100000})
            assert mongo.db.items.find_one({"_id": 1})["text"] == "x" * 100000
        finally:
            mongo.close()
        plain = pymongo.MongoClient("127.0.0.1", standin.port, serverSelectionTimeoutMS=1000)
        try:
            with pytest.raises(pymongo.errors.ServerSelectionTimeoutError):
                plain.admin.command("ping")
        finally:
            plain.close()
