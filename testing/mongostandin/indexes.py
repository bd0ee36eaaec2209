"""Indexes: createIndexes and listIndexes with MongoDB's rules, and the count of the queries
that no index covers.

The stand-in keeps no index structure: it answers every query by looking at the documents. An
index it was given only tells which queries a MongoDB server could answer through an index, so
that a test can hold a client to queries that never read a whole collection.

The rule of coverage, kept simple: a query is covered when some index of its collection has a
first key that the filter bounds, as MongoDB would use that index. A field is bounded by an
equality (also inside an array element's document: {list: {$elemMatch: {id: v}}} bounds
"list.id"), $eq, $in, $gt, $gte, $lt, $lte or $all; by any clause of an $and; and by an $or
whose every branch bounds it. $ne, $nin, $exists, $size and $not bound nothing. A sparse index
covers only a bound that cannot match a document without the field (no equality to null). The
default "_id_" index covers a query that bounds "_id". A query with an empty filter reads the
whole collection by intent, and one on a collection that does not exist reads nothing: neither
is counted.

A find with a sort is covered only by an index that covers its filter and serves its order as
well, as MongoDB would otherwise sort in memory or walk the index of the order across every
document: after the index's leading keys that the filter binds to one value (an equality or
$eq), its next keys are the sort's fields in order, all in the sort's directions or all
reversed. So {_version.id: v} sorted by {_id: 1} is covered by {_version.id: 1, _id: 1}, not by
{_version.id: 1} nor by "_id_".
"""

import collections

from .bsoncodec import Arr, Doc, is_number
from .errors import CommandError, show, truthy
from .matching import MISSING, equal, is_operator_doc, path_values

ID_INDEX = Doc([("v", 2), ("key", Doc([("_id", 1)])), ("name", "_id_")])
# Options an index document may carry here besides key, name and v; MongoDB's others
# (partialFilterExpression, expireAfterSeconds, ...) are refused as not supported. A unique
# index is kept (a document that lacks its fields holds null there, unless the index is sparse)
# and refuses a write that would give two documents the same key, as MongoDB's does.
KEPT_OPTIONS = ("sparse", "unique")
IGNORED_OPTIONS = ("background",)
UNSUPPORTED_OPTIONS = ("partialFilterExpression", "expireAfterSeconds", "collation",
                       "hidden", "weights", "default_language", "language_override",
                       "textIndexVersion", "2dsphereIndexVersion", "bits", "min", "max",
                       "wildcardProjection", "storageEngine")
BOUNDING_OPERATORS = ("$eq", "$in", "$gt", "$gte", "$lt", "$lte", "$all", "$elemMatch")
# How many uncovered queries a read of the count describes one by one.
DESCRIBED_LIMIT = 100
FILTER_TEXT_LIMIT = 300


def _is_document(value):
    return isinstance(value, Doc) and not isinstance(value, Arr)


# -- createIndexes and listIndexes ---------------------------------------------------------------


def _checked_spec(spec):
    """The index as stored: {v, key, name, options...}; raises for an index document MongoDB
    refuses or one the stand-in does not support."""
    if not _is_document(spec):
        raise CommandError(14, "createIndexes.indexes entries must be objects")
    for field in ("key", "name"):
        if field not in spec:
            raise CommandError(9, f"Bad index {show(spec)} :: caused by :: The "
                                  f"'{field}' field is a required property of an index "
                                  "document")
    key, name = spec.get("key"), spec.get("name")
    if not _is_document(key) or not len(key):
        raise CommandError(67, f"Bad index {show(spec)} :: caused by :: Index "
                               "keys cannot be empty.")
    for field, direction in key.items:
        if not is_number(direction) or isinstance(direction, bool) or direction == 0:
            raise CommandError(67, f"Bad index {show(spec)} :: caused by :: the "
                                   f"stand-in supports ascending and descending keys only, not "
                                   f"{field}: {show(direction)}")
    if not isinstance(name, str) or not name:
        raise CommandError(67, f"Bad index {show(spec)} :: caused by :: The "
                               "index name must be a non-empty string")
    stored = Doc([("v", 2), ("key", key), ("name", name)])
    for field, value in spec.items:
        if field in ("key", "name", "v") or field in IGNORED_OPTIONS:
            continue
        if field in KEPT_OPTIONS:
            if truthy(value):
                stored.set(field, True)
        elif field in UNSUPPORTED_OPTIONS:
            raise CommandError(67, f"the stand-in does not support the index option '{field}'")
        else:
            raise CommandError(197, f"The field '{field}' is not valid for an index "
                                    "document. Index: " + show(spec))
    return stored


def _same_key(a, b):
    return a.keys() == b.keys() and all(equal(x, y) for x, y in zip(a.values(), b.values()))


def _options(index):
    return [(k, v) for k, v in index.items if k not in ("v", "key", "name")]


def _conflict(new, existing):
    """The error for a new index that clashes with an existing one; None when they are the same
    index (idempotent) or unrelated."""
    same_key, same_name = _same_key(new.get("key"), existing.get("key")), \
        new.get("name") == existing.get("name")
    if same_name and not same_key:
        return CommandError(86, "An existing index has the same name as the requested index. "
                                "When index names are not specified, they are auto generated "
                                "and can cause conflicts. Please refer to our documentation. "
                                f"Requested index: {show(new)}, existing index: "
                                f"{show(existing)}")
    if same_key and not same_name:
        return CommandError(85, "Index already exists with a different name: "
                                f"{existing.get('name')}")
    if same_key and _options(new) != _options(existing):
        return CommandError(85, "An equivalent index already exists with the same name but "
                                f"different options. Requested index: {show(new)}, existing "
                                f"index: {show(existing)}")
    return None


def _exists(new, indexes):
    for existing in [ID_INDEX] + indexes:
        conflict = _conflict(new, existing)
        if conflict:
            raise conflict
        if _same_key(new.get("key"), existing.get("key")):
            return True
    return False


def create_indexes(store, db, name, command):
    """Adds the indexes the command names that the collection lacks, all or none; the same key
    with the same name and options again changes nothing. Makes the collection when missing."""
    specs = command.get("indexes")
    if not isinstance(specs, Arr):
        raise CommandError(40414, "BSON field 'createIndexes.indexes' is missing but a required "
                                  "field")
    if not len(specs):
        raise CommandError(2, "Must specify at least one index to create")
    collection = store.collection(db, name)
    indexes = list(collection.indexes) if collection is not None else []
    before = 1 + len(indexes)
    for spec in specs.values():
        stored = _checked_spec(spec)
        if not _exists(stored, indexes):
            indexes.append(stored)
    if collection is not None:
        for index in indexes:
            check_unique(index, list(collection.documents.values()), f"{db}.{name}")
    created = collection is None
    if created:
        collection = store.collection(db, name, create=True)
    collection.indexes = indexes
    reply = {"numIndexesBefore": before, "numIndexesAfter": 1 + len(indexes)}
    if created:
        reply["createdCollectionAutomatically"] = True
    elif before == 1 + len(indexes):
        reply["note"] = "all indexes already exist"
    else:
        reply["createdCollectionAutomatically"] = False
    reply["ok"] = 1.0
    return reply


def _unique_key(index, doc):
    """The key a unique index gives the document (encoded, comparable), or None when a sparse
    index leaves it out. A missing field is null; an array field is left to equality of the
    whole value, which is enough for the keys the service makes unique."""
    values = []
    for field in index.get("key").keys():
        found = [v for v in path_values(doc, field.split(".")) if v is not MISSING]
        values.append(found[0] if found else None)
    if index.get("sparse") and all(v is None for v in values):
        return None
    from .bsoncodec import encode_value
    return tuple(encode_value(v) for v in values)


def check_unique(index, documents, namespace):
    """Raises MongoDB's duplicate key error when two of the documents share the unique index's
    key; other indexes check nothing."""
    if not index.get("unique"):
        return
    seen = set()
    for doc in documents:
        key = _unique_key(index, doc)
        if key is None:
            continue
        if key in seen:
            fields = ", ".join(f"{f}: {show(doc.get(f))}" for f in index.get("key").keys())
            raise CommandError(11000, f"E11000 duplicate key error collection: {namespace} "
                                      f"index: {index.get('name')} dup key: {{ {fields} }}")
        seen.add(key)


def list_indexes(store, db, name):
    """The indexes of the collection, "_id_" first; raises for a collection that does not
    exist."""
    collection = store.collection(db, name)
    if collection is None:
        raise CommandError(26, f"ns does not exist: {db}.{name}")
    return [ID_INDEX] + list(collection.indexes)


# -- coverage ------------------------------------------------------------------------------------


def _bound(condition):
    """(bounds the field, may match a document without it) of a field's condition."""
    if not is_operator_doc(condition):
        return True, condition is None
    bounds, missing = False, False
    for operator, argument in condition.items:
        # Elements matched field by field bound those fields (bounded_fields), not the array.
        if operator not in BOUNDING_OPERATORS or \
                (operator == "$elemMatch" and not is_operator_doc(argument)):
            continue
        bounds = True
        if operator == "$eq":
            missing = missing or argument is None
        elif operator == "$in" and isinstance(argument, Arr):
            missing = missing or any(v is None for v in argument.values())
    return bounds, missing


def _meet(found, more):
    """Both sets of bounds hold: a field bounded twice misses only where both bounds may."""
    for path, missing in more.items():
        found[path] = found[path] and missing if path in found else missing


def bounded_fields(query, prefix=""):
    """{field path: whether its bound may match a document without it} of the fields the
    filter bounds (see the module's rule)."""
    found = {}
    if not _is_document(query):
        return found
    for key, condition in query.items:
        if key == "$and" and isinstance(condition, Arr):
            for clause in condition.values():
                _meet(found, bounded_fields(clause, prefix))
        elif key == "$or" and isinstance(condition, Arr) and len(condition):
            branches = [bounded_fields(clause, prefix) for clause in condition.values()]
            common = set(branches[0]).intersection(*branches[1:])
            _meet(found, {path: any(b[path] for b in branches) for path in common})
        elif not key.startswith("$"):
            path = prefix + key
            if is_operator_doc(condition) and _is_document(condition.get("$elemMatch")) and \
                    not is_operator_doc(condition.get("$elemMatch")):
                _meet(found, bounded_fields(condition.get("$elemMatch"), path + "."))
            bounds, missing = _bound(condition)
            if bounds:
                _meet(found, {path: missing})
    return found


def equal_fields(query):
    """The fields the filter binds to one value: a value that is no operator document, or $eq,
    at its top level or in a clause of an $and."""
    found = set()
    if not _is_document(query):
        return found
    for key, condition in query.items:
        if key == "$and" and isinstance(condition, Arr):
            for clause in condition.values():
                found |= equal_fields(clause)
        elif not key.startswith("$") and (not is_operator_doc(condition) or
                                          "$eq" in condition.keys()):
            found.add(key)
    return found


def serves_sort(index, sort, equal):
    """Whether the index gives documents in the sort's order (see the module's rule)."""
    keys = list(index.get("key").items)
    wanted = list(sort.items)
    start = 0
    while start < len(keys) and keys[start][0] != wanted[0][0] and keys[start][0] in equal:
        start += 1
    following = keys[start:start + len(wanted)]
    if [k for k, _ in following] != [k for k, _ in wanted]:
        return False
    same = [(d > 0) == (w > 0) for (_, d), (_, w) in zip(following, wanted)]
    return all(same) or not any(same)


def is_covered(query, indexes, sort=None):
    """Whether an index of the list ("_id_" besides) covers the filter, and serves the sort
    when one is given."""
    fields = bounded_fields(query)
    ordered = _is_document(sort) and len(sort) and \
        all(is_number(d) and not isinstance(d, bool) and d != 0 for d in sort.values())
    equal = equal_fields(query) if ordered else set()
    for index in [ID_INDEX] + list(indexes):
        first = index.get("key").first_key()
        if first in fields and not (index.get("sparse") and fields[first]) and \
                (not ordered or serves_sort(index, sort, equal)):
            return True
    return False


def queries_of(name, command):
    """The filters a command selects documents by: a find's, a count's, and the query of each
    statement of an update or a delete and of a findAndModify."""
    if name == "find":
        return [command.get("filter")]
    if name == "count":
        return [command.get("query")]
    if name == "findAndModify":
        return [command.get("query")]
    field = {"update": "updates", "delete": "deletes"}.get(name)
    statements = command.get(field) if field else None
    if not isinstance(statements, Arr):
        return []
    return [s.get("q") for s in statements.values() if _is_document(s)]


class Coverage:
    """The count of the queries that no index covered since the last read, by the driver that
    sent them (its name in the connection's handshake: "mongoc" for libmongoc, "PyMongo")."""

    def __init__(self):
        self.counts = collections.Counter()
        self.described = collections.defaultdict(list)

    def uncovered(self, store, db, name, command):
        """The uncovered queries of a command about to run, each as {command, db, collection,
        filter (as text)}: what note() counts once it ran."""
        queries = queries_of(name, command)
        target = command.get(name) if queries else None
        collection = store.collection(db, target) if isinstance(target, str) else None
        if collection is None:
            return []
        sort = command.get("sort") if name == "find" else None
        sorted_by = {"sort": show(sort)} if _is_document(sort) and len(sort) else {}
        return [dict({"command": name, "db": db, "collection": target,
                      "filter": show(q)[:FILTER_TEXT_LIMIT]}, **sorted_by)
                for q in queries if _is_document(q) and len(q) and
                not is_covered(q, collection.indexes, sort)]

    def note(self, uncovered, driver):
        self.counts[driver] += len(uncovered)
        described = self.described[driver]
        described.extend(uncovered[:max(DESCRIBED_LIMIT - len(described), 0)])

    def read_and_reset(self, driver=None):
        """{count, queries (the first described)} of every driver, or of the one named."""
        drivers = list(self.counts) if driver is None else [driver]
        count = sum(self.counts[d] for d in drivers)
        queries = [q for d in drivers for q in self.described[d]][:DESCRIBED_LIMIT]
        self.counts.clear()
        self.described.clear()
        return {"ok": 1.0, "count": count, "queries": queries}
