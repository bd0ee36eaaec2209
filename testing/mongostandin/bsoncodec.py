"""BSON values and their encoding."""

import os
import random
import struct
import time
from dataclasses import dataclass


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


def is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)
