"""The wire protocol: OP_MSG, the OP_QUERY handshake and one thread per connection."""

import logging
import struct
import threading

from .bsoncodec import _cstring, _int32, Arr, BsonError, decode_document, encode_document
from .errors import CommandError
from .commands import CLOSE, COMMAND_ALLOWANCE

log = logging.getLogger("mongo_standin")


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
    """Returns (flags, command, body size) of a whole OP_MSG message, header included;
    document sequences become arrays of the command."""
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
                body_size = _int32(message, pos + 1)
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
    return flags, body, body_size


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
        if length < 16 or length > self.server.limits.max_message_size:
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
        flags, command, body_size = parse_op_msg(message)
        db = command.get("$db")
        limit = self.server.limits.max_bson_size + COMMAND_ALLOWANCE
        if body_size > limit:
            reply = CommandError(10334, f"BSONObj size: {body_size} is invalid. Size must be "
                                        f"between 0 and {limit}").reply()
        elif not isinstance(db, str):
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
