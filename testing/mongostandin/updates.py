"""Update documents: replacements and update operators."""

import re
from functools import cmp_to_key

from .bsoncodec import Arr, deep_copy, Doc, encode_document, ObjectId
from .errors import CommandError, show, type_name
from .matching import compile_condition, compile_filter, equal, is_operator_doc, MISSING


# ---------------------------------------------------------------------------------------------
# Updates: replacement documents and the operators $set, $unset, $push, $addToSet, $pull.
# Like MongoDB 5.0 and later, the fields an update touches are processed in the order of their
# paths, name by name: two names that are numbers by their value ("a.2" before "a.10"), other
# names as text. New fields are appended in that order.
# ---------------------------------------------------------------------------------------------

UPDATE_OPERATORS = ("$set", "$unset", "$push", "$addToSet", "$pull")
NUMBER_NAME = re.compile("[0-9]+")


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


def _compare_names(first, second):
    if NUMBER_NAME.fullmatch(first) and NUMBER_NAME.fullmatch(second):
        by_value = int(first) - int(second)
        if by_value:
            return by_value
    return (first > second) - (first < second)


def _compare_paths(first, second):
    """Orders paths name by name; a path comes before the paths it is a prefix of."""
    for a, b in zip(first, second):
        if a != b:
            return _compare_names(a, b)
    return len(first) - len(second)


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
    steps.sort(key=cmp_to_key(lambda a, b: _compare_paths(a[0], b[0])))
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
        # Only arrays along the path can need new element names (a top-level $set has none).
        renumbering = operator != "$set" or len(parts) > 1
        before = encode_document(result) if renumbering else None
        if operator == "$set":
            _apply_set(result, parts, argument)
        elif operator == "$unset":
            _apply_unset(result, parts, argument)
        elif operator == "$pull":
            _apply_pull(result, parts, argument)
        else:
            _apply_append(result, parts, argument, operator)
        if renumbering and encode_document(result) != before:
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
