#!/usr/bin/python3
"""A MongoDB stand-in for tests and the local demo.

Speaks the wire protocol a current driver uses (the OP_QUERY hello handshake answered with
OP_REPLY, then OP_MSG commands) and implements, with MongoDB's semantics, the commands, queries,
projections and updates the service needs. Documents are kept exactly as they arrive: field order
and array element names survive a round trip byte for byte.

Usage: mongo_standin.py --port N [--data DIR]
  --port 0 picks a free port; the server binds 127.0.0.1 only and prints one line
  "listening on 127.0.0.1:<port>" to standard output once it accepts connections.
  --data DIR keeps the data in DIR across restarts.

Test controls are extra commands on the "admin" database whose names start with "standin".
"""

import argparse
import logging
import os
import random
import signal
import socket
import struct
import sys
import threading
import time
from dataclasses import dataclass
from functools import cmp_to_key

log = logging.getLogger("mongo_standin")

# ---------------------------------------------------------------------------------------------
# BSON values. Documents and arrays keep their element names; scalars decode to Python values
# or to the small classes below, so that encoding them again gives the same bytes.
# ---------------------------------------------------------------------------------------------


class BsonError(ValueError):
    """Malformed BSON."""


class Doc:
    """An ordered BSON document: a list of (name, value) pairs, names kept exactly."""

    __slots__ = ("items",)
    TYPE = 3

    def __init__(self, items=()):
        self.items = list(items)

    def _position(self, name):
        for i, (key, _) in enumerate(self.items):
            if key == name:
                return i
        return -1

    def __contains__(self, name):
        return self._position(name) >= 0

    def __len__(self):
        return len(self.items)

    def get(self, name, default=None):
        i = self._position(name)
        return self.items[i][1] if i >= 0 else default

    def set(self, name, value):
        """Replaces the value in place, or appends the field when it is new."""
        i = self._position(name)
        if i >= 0:
            self.items[i] = (name, value)
        else:
            self.items.append((name, value))

    def remove(self, name):
        i = self._position(name)
        if i >= 0:
            del self.items[i]

    def keys(self):
        return [k for k, _ in self.items]

    def values(self):
        return [v for _, v in self.items]

    def first_key(self):
        return self.items[0][0] if self.items else None

    def __repr__(self):
        return f"{type(self).__name__}({self.items!r})"


class Arr(Doc):
    """A BSON array; elements are addressed by position, their stored names are kept."""

    __slots__ = ()
    TYPE = 4

    def value_at(self, index):
        return self.items[index][1]

    def set_at(self, index, value):
        self.items[index] = (self.items[index][0], value)

    def append(self, value):
        self.items.append((str(len(self.items)), value))


class Int32(int):
    pass


class Int64(int):
    pass


@dataclass(frozen=True)
class ObjectId:
    raw: bytes

    _counter = [random.randrange(1 << 24)]
    _process = os.urandom(5)

    @classmethod
    def generate(cls):
        cls._counter[0] = (cls._counter[0] + 1) & 0xFFFFFF
        return cls(struct.pack(">I", int(time.time())) + cls._process +
                   cls._counter[0].to_bytes(3, "big"))


@dataclass(frozen=True)
class Binary:
    subtype: int
    data: bytes


@dataclass(frozen=True)
class DateTime:
    millis: int


@dataclass(frozen=True)
class Regex:
    pattern: str
    flags: str


@dataclass(frozen=True)
class Code:
    code: str


@dataclass(frozen=True)
class Timestamp:
    time: int
    increment: int


@dataclass(frozen=True)
class Opaque:
    """A value of a type the stand-in only stores (undefined, DBPointer, symbol, code with
    scope, decimal128, min key, max key): kept as its raw bytes."""
    type: int
    raw: bytes


MIN_KEY, MAX_KEY = 0xFF, 0x7F
_FIXED_OPAQUE_SIZES = {6: 0, 19: 16, MIN_KEY: 0, MAX_KEY: 0}


def _cstring(data, pos, end):
    stop = data.find(b"\0", pos, end)
    if stop < 0:
        raise BsonError("unterminated name")
    return data[pos:stop].decode("utf-8", "surrogateescape"), stop + 1


def _int32(data, pos):
    if pos + 4 > len(data):
        raise BsonError("truncated")
    return struct.unpack_from("<i", data, pos)[0]


def _string(data, pos, end):
    size = _int32(data, pos)
    start, stop = pos + 4, pos + 4 + size
    if size < 1 or stop > end or data[stop - 1] != 0:
        raise BsonError("bad string")
    return data[start:stop - 1].decode("utf-8", "surrogateescape"), stop


def decode_document(data, pos=0, cls=Doc):
    """Decodes the document at pos; returns (document, position after it)."""
    size = _int32(data, pos)
    end = pos + size
    if size < 5 or end > len(data) or data[end - 1] != 0:
        raise BsonError("bad document length")
    pos += 4
    items = []
    while pos < end - 1:
        kind = data[pos]
        name, pos = _cstring(data, pos + 1, end)
        value, pos = _decode_value(kind, data, pos, end - 1)
        items.append((name, value))
    if pos != end - 1:
        raise BsonError("document overruns its length")
    return cls(items), end


def _need(pos, size, end):
    if pos + size > end:
        raise BsonError("truncated value")
    return pos + size


def _decode_value(kind, data, pos, end):
    if kind == 1:
        return struct.unpack_from("<d", data, pos)[0], _need(pos, 8, end)
    if kind == 2:
        return _string(data, pos, end)
    if kind in (3, 4):
        return decode_document(data, pos, Doc if kind == 3 else Arr)
    if kind == 5:
        size = _int32(data, pos)
        stop = _need(pos, 5 + size, end)
        return Binary(data[pos + 4], data[pos + 5:stop]), stop
    if kind == 7:
        stop = _need(pos, 12, end)
        return ObjectId(data[pos:stop]), stop
    if kind == 8:
        _need(pos, 1, end)
        return data[pos] != 0, pos + 1
    if kind == 9:
        return DateTime(struct.unpack_from("<q", data, pos)[0]), _need(pos, 8, end)
    if kind == 10:
        return None, pos
    if kind == 11:
        pattern, pos = _cstring(data, pos, end)
        flags, pos = _cstring(data, pos, end)
        return Regex(pattern, flags), pos
    if kind == 13:
        code, stop = _string(data, pos, end)
        return Code(code), stop
    if kind == 16:
        return Int32(_int32(data, pos)), _need(pos, 4, end)
    if kind == 17:
        _need(pos, 8, end)
        increment, seconds = struct.unpack_from("<II", data, pos)
        return Timestamp(seconds, increment), pos + 8
    if kind == 18:
        return Int64(struct.unpack_from("<q", data, pos)[0]), _need(pos, 8, end)
    if kind in _FIXED_OPAQUE_SIZES:
        stop = _need(pos, _FIXED_OPAQUE_SIZES[kind], end)
    elif kind == 12:
        stop = _need(_string(data, pos, end)[1], 12, end)
    elif kind == 14:
        stop = _string(data, pos, end)[1]
    elif kind == 15:
        stop = _need(pos, _int32(data, pos), end)
    else:
        raise BsonError(f"unknown BSON type {kind}")
    return Opaque(kind, data[pos:stop]), stop


def _encode_string(text):
    raw = text.encode("utf-8", "surrogateescape")
    return struct.pack("<i", len(raw) + 1) + raw + b"\0"


def _pairs(value):
    if isinstance(value, Doc):
        return value.items
    if isinstance(value, dict):
        return value.items()
    return ((str(i), v) for i, v in enumerate(value))


def encode_document(value):
    """Encodes a Doc, Arr, dict or list (lists get the names "0", "1", ...)."""
    body = b"".join(_encode_element(name, item) for name, item in _pairs(value))
    return struct.pack("<i", len(body) + 5) + body + b"\0"


def _encode_element(name, value):
    kind, raw = encode_value(value)
    return bytes([kind]) + name.encode("utf-8", "surrogateescape") + b"\0" + raw


def encode_value(value):
    """Returns (BSON type, encoded value) for a stored or reply value."""
    if isinstance(value, bool):
        return 8, b"\1" if value else b"\0"
    if isinstance(value, Int64):
        return 18, struct.pack("<q", value)
    if isinstance(value, int):
        if -(1 << 31) <= value < (1 << 31):
            return 16, struct.pack("<i", value)
        return 18, struct.pack("<q", value)
    if isinstance(value, float):
        return 1, struct.pack("<d", value)
    if isinstance(value, str):
        return 2, _encode_string(value)
    if value is None:
        return 10, b""
    if isinstance(value, Arr) or isinstance(value, (list, tuple)):
        return 4, encode_document(value)
    if isinstance(value, (Doc, dict)):
        return 3, encode_document(value)
    if isinstance(value, ObjectId):
        return 7, value.raw
    if isinstance(value, Binary):
        return 5, struct.pack("<iB", len(value.data), value.subtype) + value.data
    if isinstance(value, DateTime):
        return 9, struct.pack("<q", value.millis)
    if isinstance(value, Regex):
        return 11, (value.pattern + "\0" + value.flags + "\0").encode("utf-8", "surrogateescape")
    if isinstance(value, Code):
        return 13, _encode_string(value.code)
    if isinstance(value, Timestamp):
        return 17, struct.pack("<II", value.increment, value.time)
    if isinstance(value, Opaque):
        return value.type, value.raw
    raise TypeError(f"cannot encode {type(value).__name__}")


def deep_copy(value):
    if isinstance(value, Doc):
        return type(value)((k, deep_copy(v)) for k, v in value.items)
    return value


# ---------------------------------------------------------------------------------------------
# Comparison with MongoDB's rules: numbers compare by value across types, and values of
# different types order by a fixed ranking of types.
# ---------------------------------------------------------------------------------------------

MISSING = type("Missing", (), {"__repr__": lambda self: "MISSING"})()


def is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def type_rank(value):
    if value is None or value is MISSING:
        return 5
    if is_number(value):
        return 10
    if isinstance(value, str):
        return 15
    if isinstance(value, Arr):
        return 25
    if isinstance(value, Doc):
        return 20
    if isinstance(value, bool):
        return 40
    simple = {Binary: 30, ObjectId: 35, DateTime: 45, Timestamp: 47, Regex: 50, Code: 60}
    if type(value) in simple:
        return simple[type(value)]
    return {MIN_KEY: 1, 6: 5, 19: 10, 14: 15, 12: 55, 15: 65, MAX_KEY: 127}[value.type]


def _sign(a, b):
    return (a > b) - (a < b)


def compare(a, b):
    """Orders two values as MongoDB does: -1, 0 or 1."""
    rank_a, rank_b = type_rank(a), type_rank(b)
    if rank_a != rank_b:
        return _sign(rank_a, rank_b)
    if rank_a == 5:  # null, undefined and a missing field
        return 0
    if is_number(a) and is_number(b):
        if a != a or b != b:  # NaN equals NaN and sorts below every other number
            return _sign(a == a, b == b)
        return _sign(a, b)
    if isinstance(a, Arr):
        return _compare_sequences(a.values(), b.values())
    if isinstance(a, Doc):
        for (key_a, value_a), (key_b, value_b) in zip(a.items, b.items):
            result = (_sign(type_rank(value_a), type_rank(value_b)) or _sign(key_a, key_b) or
                      compare(value_a, value_b))
            if result:
                return result
        return _sign(len(a), len(b))
    if isinstance(a, Binary):
        return _sign((len(a.data), a.subtype, a.data), (len(b.data), b.subtype, b.data))
    if isinstance(a, ObjectId):
        return _sign(a.raw, b.raw)
    if isinstance(a, DateTime):
        return _sign(a.millis, b.millis)
    if isinstance(a, Timestamp):
        return _sign((a.time, a.increment), (b.time, b.increment))
    if isinstance(a, Regex):
        return _sign((a.pattern, a.flags), (b.pattern, b.flags))
    if isinstance(a, Code):
        return _sign(a.code, b.code)
    if isinstance(a, Opaque) or isinstance(b, Opaque):
        return _sign(encode_value(a), encode_value(b))
    return _sign(a, b)  # strings, booleans, null


def _compare_sequences(a, b):
    for value_a, value_b in zip(a, b):
        result = compare(value_a, value_b)
        if result:
            return result
    return _sign(len(a), len(b))


def equal(a, b):
    return compare(a, b) == 0


# ---------------------------------------------------------------------------------------------
# Errors a command answers with.
# ---------------------------------------------------------------------------------------------

CODE_NAMES = {
    1: "InternalError", 2: "BadValue", 9: "FailedToParse", 14: "TypeMismatch", 26: "NamespaceNotFound",
    13: "Unauthorized", 28: "PathNotViable", 40: "ConflictingUpdateOperators", 43: "CursorNotFound",
    48: "NamespaceExists", 56: "EmptyFieldName", 59: "CommandNotFound", 66: "ImmutableField",
    73: "InvalidNamespace", 352: "UnsupportedOpQueryCommand", 11000: "DuplicateKey",
}


class CommandError(Exception):
    """A failure reported to the client as {ok: 0, errmsg, code, codeName}, or as a write
    error when it concerns one statement of a write command."""

    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message

    def reply(self):
        return {"ok": 0.0, "errmsg": self.message, "code": self.code,
                "codeName": CODE_NAMES.get(self.code, f"Location{self.code}")}


def show(value):
    """Renders a value the way MongoDB's error messages do."""
    if isinstance(value, Arr):
        return "[ " + ", ".join(show(v) for v in value.values()) + " ]"
    if isinstance(value, Doc):
        return "{ " + ", ".join(f"{k}: {show(v)}" for k, v in value.items) + " }"
    if isinstance(value, ObjectId):
        return f"ObjectId('{value.raw.hex()}')"
    if isinstance(value, str):
        return '"' + value + '"'
    if isinstance(value, bool):
        return "true" if value else "false"
    if value is None:
        return "null"
    return str(value)


def type_name(value):
    names = {1: "double", 2: "string", 3: "object", 4: "array", 5: "binData", 7: "objectId",
             8: "bool", 9: "date", 10: "null", 11: "regex", 13: "javascript", 16: "int",
             17: "timestamp", 18: "long"}
    kind = encode_value(value)[0]
    return names.get(kind, f"type {kind}")


def truthy(value):
    if is_number(value):
        return value != 0
    return value is not None and value is not False


def integer(value, field):
    if is_number(value) and value == value and abs(value) != float("inf") and value == int(value):
        return int(value)
    raise CommandError(14, f"Field '{field}' should be an integer, but is of type {type_name(value)}")


# ---------------------------------------------------------------------------------------------
# Queries. A filter compiles into a predicate on documents; errors in the filter surface at
# compile time, as MongoDB parses a filter before it runs.
# ---------------------------------------------------------------------------------------------


def path_values(value, parts):
    """The values a dotted path reaches, descending into arrays of documents; MISSING where a
    document lacks the field."""
    if not parts:
        return [value]
    head, rest = parts[0], parts[1:]
    if isinstance(value, Arr):
        found = []
        if head.isdigit() and int(head) < len(value):
            found += path_values(value.value_at(int(head)), rest)
        for element in value.values():
            if isinstance(element, Doc) and not isinstance(element, Arr):
                found += path_values(element, parts)
        return found
    if isinstance(value, Doc):
        return path_values(value.get(head), rest) if head in value else [MISSING]
    return [MISSING]


def candidates(doc, parts):
    return path_values(doc, parts) or [MISSING]


def is_operator_doc(value):
    return isinstance(value, Doc) and not isinstance(value, Arr) and \
        (value.first_key() or "").startswith("$")


def _expanded(values):
    """Each value, and each element of the values that are arrays."""
    for value in values:
        yield value
        if isinstance(value, Arr):
            yield from value.values()


def _equality(target):
    def test(values):
        return any(equal(v, target) or (v is MISSING and target is None)
                   for v in _expanded(values))
    return test


def _comparison(operator, target):
    accept = {"$gt": lambda c: c > 0, "$gte": lambda c: c >= 0,
              "$lt": lambda c: c < 0, "$lte": lambda c: c <= 0}[operator]

    def test(values):
        for value in _expanded(values):
            if value is MISSING:
                if target is None and accept(0):
                    return True
                continue
            if type_rank(value) == type_rank(target) and accept(compare(value, target)):
                return True
        return False
    return test


def _membership(operator, targets):
    if not isinstance(targets, Arr):
        raise CommandError(2, f"{operator} needs an array")
    tests = [_equality(t) for t in targets.values()]
    return lambda values: any(t(values) for t in tests)


def _elem_match(spec):
    if not isinstance(spec, Doc) or isinstance(spec, Arr):
        raise CommandError(2, "$elemMatch needs an Object")
    if is_operator_doc(spec) and spec.first_key() not in ("$and", "$or"):
        condition = compile_condition(spec)
        element_matches = lambda element: condition([element])  # noqa: E731
    else:
        query = compile_filter(spec)
        element_matches = lambda element: (  # noqa: E731
            isinstance(element, Doc) and not isinstance(element, Arr) and query(element))
    return lambda values: any(isinstance(v, Arr) and any(element_matches(e) for e in v.values())
                              for v in values)


def _operator(operator, argument):
    if operator == "$eq":
        return _equality(argument)
    if operator == "$ne":
        test = _equality(argument)
        return lambda values: not test(values)
    if operator in ("$gt", "$gte", "$lt", "$lte"):
        return _comparison(operator, argument)
    if operator == "$in":
        return _membership(operator, argument)
    if operator == "$nin":
        test = _membership(operator, argument)
        return lambda values: not test(values)
    if operator == "$exists":
        wanted = truthy(argument)
        return lambda values: any(v is not MISSING for v in values) == wanted
    if operator == "$elemMatch":
        return _elem_match(argument)
    raise CommandError(2, f"unknown operator: {operator}")


def compile_condition(condition):
    """A test on the values a path reaches: an operator document, or a value to equal."""
    if is_operator_doc(condition):
        tests = [_operator(op, arg) for op, arg in condition.items]
        return lambda values: all(t(values) for t in tests)
    return _equality(condition)


def compile_filter(query):
    """Compiles a query document into a predicate on documents."""
    if query is None:
        return lambda doc: True
    if not isinstance(query, Doc) or isinstance(query, Arr):
        raise CommandError(2, "a filter must be an object")
    clauses = []
    for key, condition in query.items:
        if key in ("$and", "$or"):
            if not isinstance(condition, Arr) or not len(condition):
                raise CommandError(2, "$and/$or/$nor must be a nonempty array")
            if any(not isinstance(c, Doc) or isinstance(c, Arr) for c in condition.values()):
                raise CommandError(2, "$or/$and/$nor entries need to be full objects")
            subs = [compile_filter(c) for c in condition.values()]
            combine = all if key == "$and" else any
            clauses.append(lambda doc, subs=subs, combine=combine: combine(s(doc) for s in subs))
        elif key.startswith("$"):
            raise CommandError(2, f"unknown top level operator: {key}")
        else:
            test, parts = compile_condition(condition), key.split(".")
            clauses.append(lambda doc, test=test, parts=parts: test(candidates(doc, parts)))
    return lambda doc: all(clause(doc) for clause in clauses)


# ---------------------------------------------------------------------------------------------
# Projections: inclusion or exclusion of dotted paths; "_id" is kept unless excluded.
# ---------------------------------------------------------------------------------------------

LEAF = object()


def compile_projection(projection):
    """Returns a function that projects a document, or None when everything is returned."""
    if projection is None or not len(projection):
        return None
    if not isinstance(projection, Doc) or isinstance(projection, Arr):
        raise CommandError(2, "projection must be an object")
    keep_id, mode, tree = True, None, {}
    for key, flag in projection.items:
        if not (is_number(flag) or isinstance(flag, bool)):
            raise CommandError(2, f"unsupported projection of field '{key}': {show(flag)}")
        include = truthy(flag)
        if key == "_id":
            keep_id = include
            continue
        if mode is not None and mode != include:
            if include:
                raise CommandError(31253, f"Cannot do inclusion on field {key} in exclusion projection")
            raise CommandError(31254, f"Cannot do exclusion on field {key} in inclusion projection")
        mode = include
        _add_projection_path(tree, key)
    if mode is None:
        mode = keep_id
    if keep_id == mode:
        _add_projection_path(tree, "_id")
    if mode:
        return lambda doc: _include(doc, tree)
    return lambda doc: _exclude(doc, tree)


def _add_projection_path(tree, path):
    node = tree
    parts = path.split(".")
    for i, part in enumerate(parts):
        last = i == len(parts) - 1
        existing = node.get(part)
        if existing is LEAF or (last and existing is not None):
            raise CommandError(31249, f"Path collision at {path}")
        if last:
            node[part] = LEAF
        else:
            node = node.setdefault(part, {})


def _include(value, tree):
    if isinstance(value, Arr):
        return Arr((k, _include(v, tree)) for k, v in value.items if isinstance(v, Doc))
    result = Doc()
    for key, item in value.items:
        sub = tree.get(key)
        if sub is LEAF:
            result.items.append((key, item))
        elif sub is not None and isinstance(item, Doc):
            result.items.append((key, _include(item, sub)))
    return result


def _exclude(value, tree):
    if isinstance(value, Arr):
        return Arr((k, _exclude(v, tree) if isinstance(v, Doc) else v) for k, v in value.items)
    result = Doc()
    for key, item in value.items:
        sub = tree.get(key)
        if sub is LEAF:
            continue
        result.items.append((key, _exclude(item, sub) if sub and isinstance(item, Doc) else item))
    return result


# ---------------------------------------------------------------------------------------------
# Updates: replacement documents and the operators $set, $unset, $push, $addToSet, $pull.
# Like MongoDB 5.0 and later, the fields an update touches are processed in lexicographic
# order of their paths, so new fields are appended in that order.
# ---------------------------------------------------------------------------------------------

UPDATE_OPERATORS = ("$set", "$unset", "$push", "$addToSet", "$pull")


def is_operator_update(update):
    return isinstance(update, Doc) and (update.first_key() or "").startswith("$")


def _lookup(container, part):
    if isinstance(container, Arr):
        if part.isdigit() and int(part) < len(container):
            return container.value_at(int(part))
        return MISSING
    return container.get(part, MISSING) if part in container else MISSING


def _assign(container, part, value):
    if not isinstance(container, Arr):
        container.set(part, value)
        return
    if not part.isdigit():
        raise CommandError(28, f"Cannot create field '{part}' in element {show(container)}")
    index = int(part)
    while len(container) < index:
        container.append(None)
    if index < len(container):
        container.set_at(index, value)
    else:
        container.append(value)


def _parent(doc, parts, create):
    """The container holding the last part of a path; None when absent and not created."""
    container = doc
    for i, part in enumerate(parts[:-1]):
        child = _lookup(container, part)
        if child is MISSING:
            if not create:
                return None
            child = Doc()
            _assign(container, part, child)
        elif not isinstance(child, Doc):
            if not create:
                return None
            raise CommandError(
                28, f"Cannot create field '{parts[i + 1]}' in element {{{part}: {show(child)}}}")
        container = child
    return container


def _each(argument, operator):
    if is_operator_doc(argument) and argument.first_key() == "$each":
        values = argument.get("$each")
        if len(argument) != 1:
            raise CommandError(2, f"{operator} supports only the $each modifier here")
        if not isinstance(values, Arr):
            raise CommandError(2, f"The argument to $each in {operator} must be an array")
        return values.values()
    return [argument]


def _array_at(doc, parts, operator):
    """The array at a path, MISSING when absent; any other value there is an error."""
    container = _parent(doc, parts, False)
    current = MISSING if container is None else _lookup(container, parts[-1])
    if current is MISSING or isinstance(current, Arr):
        return current
    if operator == "$pull":
        raise CommandError(2, "Cannot apply $pull to a non-array value")
    raise CommandError(2, f"The field '{'.'.join(parts)}' must be an array but is of type "
                          f"{type_name(current)} in document {{_id: {show(doc.get('_id'))}}}")


def _apply_set(doc, parts, argument):
    _assign(_parent(doc, parts, True), parts[-1], deep_copy(argument))


def _apply_unset(doc, parts, argument):
    container = _parent(doc, parts, False)
    if container is None or _lookup(container, parts[-1]) is MISSING:
        return
    if isinstance(container, Arr):
        container.set_at(int(parts[-1]), None)
    else:
        container.remove(parts[-1])


def _apply_append(doc, parts, argument, operator):
    values = [deep_copy(v) for v in _each(argument, operator)]
    current = _array_at(doc, parts, operator)
    if current is MISSING:
        current = Arr()
        _assign(_parent(doc, parts, True), parts[-1], current)
    for value in values:
        if operator == "$push" or not any(equal(value, e) for e in current.values()):
            current.append(value)


def _apply_pull(doc, parts, argument):
    current = _array_at(doc, parts, "$pull")
    if current is MISSING:
        return
    if is_operator_doc(argument):
        condition = compile_condition(argument)
        remove = lambda element: condition([element])  # noqa: E731
    elif isinstance(argument, Doc) and not isinstance(argument, Arr):
        query = compile_filter(argument)
        remove = lambda element: (  # noqa: E731
            isinstance(element, Doc) and not isinstance(element, Arr) and query(element))
    else:
        remove = lambda element: equal(element, argument)  # noqa: E731
    current.items = [(k, v) for k, v in current.items if not remove(v)]


def _update_steps(update):
    steps = []
    for operator, fields in update.items:
        if operator not in UPDATE_OPERATORS:
            raise CommandError(9, f"Unknown modifier: {operator}. Expected a valid update modifier "
                                  "or pipeline-style update specified as an array")
        if not isinstance(fields, Doc) or isinstance(fields, Arr):
            raise CommandError(9, f"Modifiers operate on fields but we found type "
                                  f"{type_name(fields)} instead. For example: {{$mod: {{<field>: "
                                  f"...}}}} not {{{operator}: {show(fields)}}}")
        for path, argument in fields.items:
            parts = path.split(".")
            if any(not p for p in parts):
                raise CommandError(56, "An empty update path is not valid.")
            if any(p.startswith("$") for p in parts):
                raise CommandError(2, f"The positional operator is not supported: '{path}'")
            steps.append((parts, operator, argument))
    steps.sort(key=lambda step: step[0])
    for (first, _, _), (second, _, _) in zip(steps, steps[1:]):
        if second[:len(first)] == first:
            raise CommandError(40, f"Updating the path '{'.'.join(second)}' would create a "
                                   f"conflict at '{'.'.join(first)}'")
    return steps


def _renumber_arrays_along(doc, parts, including_last):
    """MongoDB rewrites an array an update changes with the element names "0", "1", ...;
    arrays the update leaves alone keep their names (and a value $set stores keeps its own)."""
    value = doc
    for part in parts if including_last else parts[:-1]:
        value = _lookup(value, part) if isinstance(value, Doc) else MISSING
        if isinstance(value, Arr):
            value.items = [(str(i), v) for i, (_, v) in enumerate(value.items)]


def apply_operators(doc, update):
    """Applies an operator update to a copy of doc and returns the copy."""
    steps = _update_steps(update)
    result = deep_copy(doc)
    for parts, operator, argument in steps:
        before = encode_document(result)
        if operator == "$set":
            _apply_set(result, parts, argument)
        elif operator == "$unset":
            _apply_unset(result, parts, argument)
        elif operator == "$pull":
            _apply_pull(result, parts, argument)
        else:
            _apply_append(result, parts, argument, operator)
        if encode_document(result) != before:
            _renumber_arrays_along(result, parts, operator != "$set")
    if "_id" in doc and ("_id" not in result or not equal(doc.get("_id"), result.get("_id"))):
        raise CommandError(66, "Performing an update on the path '_id' would modify the "
                               "immutable field '_id'")
    return result


def replace(doc, replacement):
    """The document a replacement update makes of doc: its "_id" first, then the replacement."""
    if "_id" in replacement and "_id" in doc and not equal(replacement.get("_id"), doc.get("_id")):
        raise CommandError(66, "After applying the update, the (immutable) field '_id' was found "
                               f"to have been altered to _id: {show(replacement.get('_id'))}")
    result = Doc((k, deep_copy(v)) for k, v in replacement.items if k != "_id")
    if "_id" in doc:
        result.items.insert(0, ("_id", doc.get("_id")))
    elif "_id" in replacement:
        result.items.insert(0, ("_id", replacement.get("_id")))
    return result


def upsert_seed(query):
    """The document an upsert starts from: the equality conditions of its query."""
    seed = Doc()

    def take(conditions):
        for key, condition in conditions.items:
            if key == "$and":
                for sub in condition.values():
                    take(sub)
            elif key.startswith("$"):
                continue
            elif not is_operator_doc(condition):
                _apply_set(seed, key.split("."), condition)
            elif "$eq" in condition:
                _apply_set(seed, key.split("."), condition.get("$eq"))
    if query is not None:
        take(query)
    return seed


def with_id_first(doc):
    """MongoDB stores "_id" as the first field and makes one when a document has none."""
    if doc.first_key() == "_id":
        return doc
    value = doc.get("_id") if "_id" in doc else ObjectId.generate()
    doc.remove("_id")
    doc.items.insert(0, ("_id", value))
    return doc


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
    """The documents of one collection, keyed by "_id", in insertion order."""

    def __init__(self):
        self.documents = {}

    def insert(self, doc, namespace):
        key = id_key(doc.get("_id"))
        if key in self.documents:
            raise CommandError(11000, f"E11000 duplicate key error collection: {namespace} "
                                      f"index: _id_ dup key: {{ _id: {show(doc.get('_id'))} }}")
        self.documents[key] = doc

    def replace(self, old, new):
        self.documents[id_key(old.get("_id"))] = new

    def delete(self, doc):
        del self.documents[id_key(doc.get("_id"))]

    def matching(self, predicate):
        return [d for d in self.documents.values() if predicate(d)]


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
        """The whole store as bytes: one record {db, collection, documents} per collection."""
        records = []
        for db, collections in self.databases.items():
            for name, collection in collections.items():
                documents = Arr((str(i), d) for i, d in enumerate(collection.documents.values()))
                records.append(encode_document({"db": db, "collection": name,
                                                "documents": documents}))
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

    def batch(self, size):
        """The next documents, at most size of them (None: as many as fit the byte limit)."""
        out, total = [], 0
        while self.position < len(self.documents) and (size is None or len(out) < size) and \
                (self.remaining is None or self.remaining > 0):
            doc = self.documents[self.position]
            total += len(encode_document(doc))
            if out and total > BATCH_BYTES:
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
# Test controls: faults that the next commands of a given name run into.
# ---------------------------------------------------------------------------------------------

HANDSHAKE_COMMANDS = ("hello", "isMaster", "ismaster", "ping")


@dataclass
class Control:
    kind: str  # "fail", "delay", "close" or "reply"
    command: str
    count: int
    reply: object = None
    delay_ms: int = 0

    def applies_to(self, name):
        if self.command == "*":
            return name not in HANDSHAKE_COMMANDS
        return self.command == name


# ---------------------------------------------------------------------------------------------
# The server: command dispatch under one lock, so that every command is atomic.
# ---------------------------------------------------------------------------------------------

MAX_BSON_SIZE = 16 * 1024 * 1024
MAX_MESSAGE_SIZE = 48000000
MAX_WRITE_BATCH = 100000
MAX_WIRE_VERSION = 17
CLOSE = object()
WRITE_COMMANDS = ("insert", "update", "delete", "create", "drop", "dropDatabase", "standinReset")


class StandInServer:
    def __init__(self, store):
        self.store = store
        self.lock = threading.RLock()
        self.cursors = {}
        self.controls = []
        self.connections = 0
        self.dirty = False
        self.commands = {
            "hello": self.hello, "isMaster": self.hello, "ismaster": self.hello,
            "ping": lambda db, cmd, conn: {"ok": 1.0},
            "buildInfo": self.build_info, "buildinfo": self.build_info,
            "listDatabases": self.list_databases, "listCollections": self.list_collections,
            "create": self.create, "drop": self.drop, "dropDatabase": self.drop_database,
            "insert": self.insert, "update": self.update, "delete": self.delete,
            "find": self.find, "getMore": self.get_more, "killCursors": self.kill_cursors,
            "count": self.count,
            "standinFailCommand": self.control_fail, "standinDelay": self.control_delay,
            "standinCloseConnection": self.control_close, "standinSetReply": self.control_reply,
            "standinConnectionCount": self.control_connection_count,
            "standinReset": self.control_reset,
        }

    def connection_opened(self):
        with self.lock:
            self.connections += 1
            return self.connections

    def execute(self, db, command, connection_id):
        """Runs one command; returns the reply document, or CLOSE to drop the connection."""
        name = command.first_key() or ""
        delay = 0
        with self.lock:
            delay_control = self._take_control("delay", name)
            if delay_control:
                delay = delay_control.delay_ms
            if self._take_control("close", name):
                reply = CLOSE
            else:
                reply = self._answer(db, name, command, connection_id)
        if delay:
            time.sleep(delay / 1000.0)
        return reply

    def _answer(self, db, name, command, connection_id):
        override = self._take_control("reply", name)
        if override:
            return override.reply
        failure = self._take_control("fail", name)
        if failure:
            return failure.reply
        handler = self.commands.get(name)
        if handler is None:
            return CommandError(59, f"no such command: '{name}'").reply()
        if name.startswith("standin") and db != "admin":
            return CommandError(13, f"{name} may only be run against the admin database.").reply()
        try:
            reply = handler(db, command, connection_id)
        except CommandError as error:
            return error.reply()
        except Exception as error:  # a fault of the stand-in itself: report it, keep serving
            log.exception("command %s failed", name)
            return CommandError(1, f"internal error in {name}: {error!r}").reply()
        if name in WRITE_COMMANDS:
            self.dirty = True
        return reply

    def _take_control(self, kind, name):
        if name.startswith("standin"):
            return None
        for control in self.controls:
            if control.kind == kind and control.applies_to(name):
                control.count -= 1
                if control.count <= 0:
                    self.controls.remove(control)
                return control
        return None

    # -- handshake and server information ------------------------------------------------------

    def hello(self, db, command, connection_id):
        reply = {}
        if truthy(command.get("helloOk")):
            reply["helloOk"] = True
        reply["isWritablePrimary" if command.first_key() == "hello" else "ismaster"] = True
        reply.update({
            "maxBsonObjectSize": MAX_BSON_SIZE, "maxMessageSizeBytes": MAX_MESSAGE_SIZE,
            "maxWriteBatchSize": MAX_WRITE_BATCH,
            "localTime": DateTime(int(time.time() * 1000)),
            "connectionId": connection_id, "minWireVersion": 0,
            "maxWireVersion": MAX_WIRE_VERSION, "readOnly": False, "ok": 1.0,
        })
        return reply

    def build_info(self, db, command, connection_id):
        return {"version": "6.0.0", "gitVersion": "0", "versionArray": [6, 0, 0, 0],
                "bits": 64, "debug": False, "maxBsonObjectSize": MAX_BSON_SIZE,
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
        return {"cursor": {"id": Int64(0), "ns": f"{db}.$cmd.listCollections",
                           "firstBatch": batch}, "ok": 1.0}

    @staticmethod
    def _collection_name(command, db):
        name = command.values()[0]
        if not isinstance(name, str) or not name or not db:
            raise CommandError(73, f"Invalid namespace specified '{db}.{show(name)}'")
        return name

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
        return statements.values()

    def _write(self, command, field, apply_one):
        """Runs apply_one(statement) -> n for each statement, collecting write errors; an
        ordered write stops at its first error."""
        ordered = truthy(command.get("ordered", True))
        n, errors = 0, []
        for index, statement in enumerate(self._statements(command, field)):
            try:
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
            matches = collection.matching(predicate) if collection else []
            if not multi:
                matches = matches[:1]
            if matches:
                changed = [(old, apply_operators(old, change) if operators else replace(old, change))
                           for old in matches]
                for old, new in changed:
                    if encode_document(old) != encode_document(new):
                        collection.replace(old, new)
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

    def delete(self, db, command, connection_id):
        name = self._collection_name(command, db)

        def delete_one(index, statement):
            limit = integer(statement.get("limit", 0), "limit")
            if limit not in (0, 1):
                raise CommandError(9, f"The limit field in delete objects must be 0 or 1. "
                                      f"Got {limit}")
            predicate = compile_filter(statement.get("q"))
            collection = self.store.collection(db, name)
            matches = collection.matching(predicate) if collection else []
            if limit:
                matches = matches[:1]
            for doc in matches:
                collection.delete(doc)
            return len(matches)
        return self._finish(*self._write(command, "deletes", delete_one))

    # -- reads -----------------------------------------------------------------------------------

    def _select(self, db, name, command, query_field, sort=None):
        """The matching documents of a collection, sorted, without the skipped ones."""
        predicate = compile_filter(command.get(query_field))
        collection = self.store.collection(db, name)
        documents = collection.matching(predicate) if collection else []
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
        batch = cursor.batch(size)
        if cursor.exhausted() or truthy(command.get("singleBatch")):
            cursor_id = Int64(0)
        else:
            self._register(cursor)
            cursor_id = cursor.id
        return {"cursor": {"firstBatch": batch, "id": cursor_id, "ns": cursor.namespace},
                "ok": 1.0}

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
        batch = cursor.batch(integer(size, "batchSize") or None if size is not None else None)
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
        self.controls.append(Control(kind, target, self._control_count(command), **extra))
        return {"ok": 1.0}

    def control_fail(self, db, command, connection_id):
        code = integer(command.get("code", 1), "code")
        message = command.get("errmsg", "injected failure")
        if truthy(command.get("writeError")):
            reply = {"ok": 1.0, "n": 0,
                     "writeErrors": [{"index": 0, "code": code, "errmsg": message}]}
        else:
            reply = {"ok": 0.0, "code": code, "errmsg": message}
        return self._add_control("fail", command, reply=reply)

    def control_delay(self, db, command, connection_id):
        delay = integer(command.get("ms", 0), "ms")
        return self._add_control("delay", command, delay_ms=max(delay, 0))

    def control_close(self, db, command, connection_id):
        return self._add_control("close", command)

    def control_reply(self, db, command, connection_id):
        reply = command.get("reply")
        if not isinstance(reply, Doc) or isinstance(reply, Arr):
            raise CommandError(2, "standinSetReply needs a reply document")
        return self._add_control("reply", command, reply=reply)

    def control_connection_count(self, db, command, connection_id):
        return {"ok": 1.0, "count": self.connections}

    def control_reset(self, db, command, connection_id):
        self.store.databases.clear()
        self.cursors.clear()
        self.controls.clear()
        return {"ok": 1.0}


def sorted_documents(documents, sort):
    if not isinstance(sort, Doc) or isinstance(sort, Arr):
        raise CommandError(2, "sort must be an object")
    keys = []
    for path, direction in sort.items:
        if not is_number(direction) or direction not in (1, -1):
            raise CommandError(15974, "$sort key ordering must be 1 (for ascending) or -1 "
                                      "(for descending)")
        keys.append((path.split("."), int(direction)))

    def sort_value(doc, parts, direction):
        values = [v for v in _expanded_for_sort(candidates(doc, parts))]
        values = values or [None]
        chosen = values[0]
        for value in values[1:]:
            if compare(value, chosen) * direction < 0:
                chosen = value
        return chosen

    def order(a, b):
        for parts, direction in keys:
            result = compare(sort_value(a, parts, direction), sort_value(b, parts, direction))
            if result:
                return result * direction
        return 0
    return sorted(documents, key=cmp_to_key(order))


def _expanded_for_sort(values):
    """An array sorts by its smallest element ascending and its largest descending."""
    for value in values:
        if isinstance(value, Arr):
            yield from value.values()
        elif value is not MISSING:
            yield value


# ---------------------------------------------------------------------------------------------
# Wire protocol.
# ---------------------------------------------------------------------------------------------

OP_REPLY, OP_QUERY, OP_MSG = 1, 2004, 2013
CHECKSUM_PRESENT, MORE_TO_COME = 1 << 0, 1 << 1
KNOWN_REQUIRED_FLAGS = CHECKSUM_PRESENT | MORE_TO_COME


class ProtocolError(Exception):
    """A message the server cannot read: the connection is closed."""


def _crc32c_table():
    table = []
    for byte in range(256):
        crc = byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x82F63B78 if crc & 1 else crc >> 1
        table.append(crc)
    return table


_CRC32C = _crc32c_table()


def crc32c(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc = _CRC32C[(crc ^ byte) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFF


def parse_op_msg(message):
    """Returns (flags, command) of a whole OP_MSG message, header included; document
    sequences become arrays of the command."""
    flags = struct.unpack_from("<I", message, 16)[0]
    if flags & 0xFFFF & ~KNOWN_REQUIRED_FLAGS:
        raise ProtocolError(f"unknown required OP_MSG flags {flags:#x}")
    end = len(message)
    if flags & CHECKSUM_PRESENT:
        end -= 4
        if end < 20 or struct.unpack_from("<I", message, end)[0] != crc32c(message[:end]):
            raise ProtocolError("OP_MSG checksum mismatch")
    body, sequences, pos = None, [], 20
    try:
        while pos < end:
            kind = message[pos]
            if kind == 0:
                if body is not None:
                    raise ProtocolError("OP_MSG with more than one body")
                body, pos = decode_document(message, pos + 1)
            elif kind == 1:
                size = _int32(message, pos + 1)
                stop = pos + 1 + size
                if size < 5 or stop > end:
                    raise ProtocolError("bad document sequence length")
                name, at = _cstring(message, pos + 5, stop)
                documents = Arr()
                while at < stop:
                    doc, at = decode_document(message[:stop], at)
                    documents.append(doc)
                sequences.append((name, documents))
                pos = stop
            else:
                raise ProtocolError(f"unknown OP_MSG section kind {kind}")
    except BsonError as error:
        raise ProtocolError(f"bad BSON in OP_MSG: {error}")
    if body is None or pos != end:
        raise ProtocolError("OP_MSG without a body")
    for name, documents in sequences:
        if name in body:
            raise ProtocolError(f"duplicate field {name} in OP_MSG")
        body.items.append((name, documents))
    return flags, body


def build_op_msg(request_id, response_to, reply, checksum):
    flags = CHECKSUM_PRESENT if checksum else 0
    payload = struct.pack("<I", flags) + b"\0" + encode_document(reply)
    length = 16 + len(payload) + (4 if checksum else 0)
    message = struct.pack("<iiii", length, request_id, response_to, OP_MSG) + payload
    if checksum:
        message += struct.pack("<I", crc32c(message))
    return message


def parse_op_query(message):
    """Returns (full collection name, query document) of an OP_QUERY message."""
    try:
        namespace, pos = _cstring(message, 20, len(message))
        query, _ = decode_document(message, pos + 8)
    except BsonError as error:
        raise ProtocolError(f"bad OP_QUERY: {error}")
    if query.first_key() in ("$query", "query"):  # a wrapped query with read preference
        query = query.get(query.first_key())
    return namespace, query


def build_op_reply(request_id, response_to, reply, flags=0):
    payload = struct.pack("<iqii", flags, 0, 0, 1) + encode_document(reply)
    return struct.pack("<iiii", 16 + len(payload), request_id, response_to, OP_REPLY) + payload


class Connection(threading.Thread):
    """Serves one client connection: reads requests and writes replies until either side
    closes."""

    _request_ids = [0]
    _request_ids_lock = threading.Lock()

    def __init__(self, server, sock):
        super().__init__(daemon=True)
        self.server = server
        self.sock = sock
        self.id = server.connection_opened()

    @classmethod
    def next_request_id(cls):
        with cls._request_ids_lock:
            cls._request_ids[0] += 1
            return cls._request_ids[0]

    def run(self):
        try:
            while self._serve_one():
                pass
        except ProtocolError as error:
            log.warning("connection %d: %s; closing it", self.id, error)
        except OSError:
            pass
        finally:
            self.sock.close()

    def _read_exactly(self, size):
        chunks = []
        while size:
            chunk = self.sock.recv(min(size, 1 << 20))
            if not chunk:
                return None
            chunks.append(chunk)
            size -= len(chunk)
        return b"".join(chunks)

    def _serve_one(self):
        header = self._read_exactly(16)
        if header is None:
            return False
        length, request_id, _, opcode = struct.unpack("<iiii", header)
        if length < 16 or length > MAX_MESSAGE_SIZE:
            raise ProtocolError(f"message length {length} out of range")
        rest = self._read_exactly(length - 16)
        if rest is None:
            return False
        message = header + rest
        if opcode == OP_MSG:
            return self._serve_op_msg(message, request_id)
        if opcode == OP_QUERY:
            return self._serve_op_query(message, request_id)
        raise ProtocolError(f"unsupported opcode {opcode}")

    def _serve_op_msg(self, message, request_id):
        if len(message) < 21:
            raise ProtocolError("OP_MSG too short")
        flags, command = parse_op_msg(message)
        db = command.get("$db")
        if not isinstance(db, str):
            reply = CommandError(40571, "OP_MSG requests require a $db argument").reply()
        else:
            reply = self.server.execute(db, command, self.id)
        if reply is CLOSE:
            return False
        if not flags & MORE_TO_COME:
            self.sock.sendall(build_op_msg(self.next_request_id(), request_id, reply,
                                           bool(flags & CHECKSUM_PRESENT)))
        return True

    def _serve_op_query(self, message, request_id):
        namespace, query = parse_op_query(message)
        name = query.first_key() or ""
        if not namespace.endswith(".$cmd"):
            reply = {"$err": "OP_QUERY is no longer supported; use OP_MSG", "code": 5739101}
            self.sock.sendall(build_op_reply(self.next_request_id(), request_id, reply, flags=2))
            return True
        if name in ("hello", "isMaster", "ismaster"):
            reply = self.server.execute(namespace[:-len(".$cmd")], query, self.id)
        else:
            reply = CommandError(352, f"Unsupported OP_QUERY command: {name}. The client driver "
                                      "may require an upgrade.").reply()
        if reply is CLOSE:
            return False
        self.sock.sendall(build_op_reply(self.next_request_id(), request_id, reply))
        return True


# ---------------------------------------------------------------------------------------------
# Process: listening, saving, stopping.
# ---------------------------------------------------------------------------------------------


class Stop(Exception):
    pass


def _raise_stop(signum, frame):
    raise Stop()


def save_if_dirty(server):
    if server.store.path is None:
        return
    with server.lock:
        if not server.dirty:
            return
        data = server.store.snapshot()
        server.dirty = False
        # Written under the lock so that an older snapshot never replaces a newer one.
        server.store.save(data)


def _saver(server):
    while True:
        time.sleep(0.5)
        try:
            save_if_dirty(server)
        except OSError as error:
            log.error("cannot save the data: %s", error)


def main(argv=None):
    parser = argparse.ArgumentParser(description="MongoDB stand-in for tests and the demo")
    parser.add_argument("--port", type=int, required=True, help="port on 127.0.0.1; 0 picks one")
    parser.add_argument("--data", help="directory that keeps the data across restarts")
    args = parser.parse_args(argv)
    logging.basicConfig(stream=sys.stderr, level=logging.WARNING,
                        format="mongo_standin: %(levelname)s %(message)s")

    path = None
    if args.data:
        os.makedirs(args.data, exist_ok=True)
        path = os.path.join(args.data, "mongo_standin.bson")
    try:
        store = Store(path)
    except (BsonError, OSError, CommandError, AttributeError) as error:
        log.error("cannot read the data file %s: %s", path, error)
        return 1
    server = StandInServer(store)

    signal.signal(signal.SIGTERM, _raise_stop)
    signal.signal(signal.SIGINT, _raise_stop)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        listener.bind(("127.0.0.1", args.port))
        listener.listen(128)
        if path:
            threading.Thread(target=_saver, args=(server,), daemon=True).start()
        print(f"listening on 127.0.0.1:{listener.getsockname()[1]}", flush=True)
        while True:
            sock, _ = listener.accept()
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            Connection(server, sock).start()
    except Stop:
        pass
    except OSError as error:
        log.error("cannot serve on port %d: %s", args.port, error)
        return 1
    finally:
        listener.close()
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    save_if_dirty(server)
    return 0


if __name__ == "__main__":
    code = main()
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(code)  # connection threads may still be blocked in recv
