"""Comparison, queries, projections and sort orders with MongoDB's rules."""

from functools import cmp_to_key

from .bsoncodec import (
    Arr, Binary, Code, DateTime, Doc, encode_value, is_number, MAX_KEY, MIN_KEY, ObjectId,
    Opaque, Regex, Timestamp,
)
from .errors import CommandError, show, truthy


# ---------------------------------------------------------------------------------------------
# Comparison with MongoDB's rules: numbers compare by value across types, and values of
# different types order by a fixed ranking of types.
# ---------------------------------------------------------------------------------------------

MISSING = type("Missing", (), {"__repr__": lambda self: "MISSING"})()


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
    listed = targets.values()
    # A list of texts only, as a deletion of many documents by their ids sends: a text equals
    # only the same text, so a set answers as the tests one by one would, in one look-up.
    if listed and all(type(t) is str for t in listed):
        wanted = set(listed)
        return lambda values: any(type(v) is str and v in wanted for v in _expanded(values))
    tests = [_equality(t) for t in listed]
    return lambda values: any(t(values) for t in tests)


def _all(targets):
    if not isinstance(targets, Arr):
        raise CommandError(2, "$all needs an array")
    tests = [_equality(t) for t in targets.values()]
    # As in MongoDB, an empty $all matches nothing.
    return lambda values: bool(tests) and all(t(values) for t in tests)


def _size(count):
    if not is_number(count) or isinstance(count, bool) or count != int(count) or count < 0:
        raise CommandError(2, "$size needs a whole number that is not negative")
    return lambda values: any(isinstance(v, Arr) and len(v) == count for v in values)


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
    if operator == "$all":
        return _all(argument)
    if operator == "$size":
        return _size(argument)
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


def sorted_documents(documents, sort):
    if not isinstance(sort, Doc) or isinstance(sort, Arr):
        raise CommandError(2, "sort must be an object")
    by_id = _sorted_by_object_id(documents, sort)
    if by_id is not None:
        return by_id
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


def _sorted_by_object_id(documents, sort):
    """The documents in the order of a sort by "_id" alone when every "_id" is an ObjectId
    (ObjectIds compare by their bytes), else None: the common sort, without comparing field by
    field."""
    if sort.keys() != ["_id"] or sort.get("_id") not in (1, -1) or \
            not all(isinstance(d.get("_id"), ObjectId) for d in documents):
        return None
    return sorted(documents, key=lambda d: d.get("_id").raw, reverse=sort.get("_id") == -1)


def _expanded_for_sort(values):
    """An array sorts by its smallest element ascending and its largest descending."""
    for value in values:
        if isinstance(value, Arr):
            yield from value.values()
        elif value is not MISSING:
            yield value
