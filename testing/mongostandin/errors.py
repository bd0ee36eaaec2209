"""The errors a command answers with, and the checks of command arguments."""


from .bsoncodec import Arr, Doc, encode_value, is_number, ObjectId


# ---------------------------------------------------------------------------------------------
# Errors a command answers with.
# ---------------------------------------------------------------------------------------------

CODE_NAMES = {
    1: "InternalError", 2: "BadValue", 9: "FailedToParse", 13: "Unauthorized", 14: "TypeMismatch",
    16: "InvalidLength", 26: "NamespaceNotFound", 28: "PathNotViable",
    40: "ConflictingUpdateOperators", 43: "CursorNotFound", 48: "NamespaceExists",
    56: "EmptyFieldName", 59: "CommandNotFound", 64: "WriteConcernFailed", 66: "ImmutableField",
    73: "InvalidNamespace", 76: "NoReplicationEnabled",
    352: "UnsupportedOpQueryCommand", 10334: "BSONObjectTooLarge", 11000: "DuplicateKey",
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
