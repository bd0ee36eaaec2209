"""The study design requests of the capture-server fake's administration script.

Imported by velmoran_fake.py, whose @serves and @control registries it fills. The design of each
protocol is held under the fixture's "designs" key, by protocol id:

    "designs": {"PRO-1": {
        "study-schedule": [{"id": "sch.1", "fields": {"schedule-id": ..., "descrp": ...},
            "schedule-element": [{"id": ..., "fields": {...},
                "scheduled-timepoint": [{"id": ..., "fields": {...},
                    "scheduled-measurement": [{"id": ..., "fields": {...}}]}]}]}],
        "EventDefinition": [{"id": "evd.1", "fields": {"activ-name": ..., "descrp": ...},
            "EventMeasurement": [{"id": ..., "fields": {...}}]}]}}

A record is named after its record set unless it gives a "name". Each design request names its
parent in the "xmlreq" body; the reply holds the parent's child records with the fields that
the request lists in <fields> (all when it lists none). A protocol is reached only through a
session whose user is offered the study; an unknown parent is refused with id "PARENT".
The "protocol" request itself, with the design fields "short-title" and "protocol-id", is served
from the protocol's fields like the study list.

Controls (both keep sessions, faults and the request log: a design changed between two imports):
    POST /__velmoran/design        replaces the designs of the protocols named in the body
    POST /__velmoran/design-edit   changes, removes and adds records (see edit_designs)
"""

import copy

from velmoran_fake import Record, Refusal, Reply, control, select_fields, serves

# request name -> (parent type, the parent's record set holding the children)
REQUESTS = {
    "study-schedule": ("pro", "study-schedule"),
    "schedule-element": ("sch", "schedule-element"),
    "scheduled-timepoint": ("sce", "scheduled-timepoint"),
    "scheduled-measurement": ("sct", "scheduled-measurement"),
    "eventdefinition": ("pro", "EventDefinition"),
    "event-measurement": ("evd", "EventMeasurement"),
}

# record set -> the parent type by which a request names its records
PARENT_TYPES = {
    "study-schedule": "sch",
    "schedule-element": "sce",
    "scheduled-timepoint": "sct",
    "EventDefinition": "evd",
}


def visible_designs(state, call):
    """The designs of the studies offered to the call's session user, by protocol id."""
    user = state.session_user(call)
    designs = state.data.get("designs", {})
    return {protocol_id: designs.get(protocol_id, {})
            for protocol_id in user.get("studies", {}) if state.protocol(protocol_id)}


def records_by_parent(design):
    """The records of one protocol's design that can be a request's parent, by (parent type,
    id): of records that share both, the one a depth-first walk of the design meets first."""
    index = {}
    pending = [design]
    while pending:
        node = pending.pop()
        for record_set, children in node.items():
            if not isinstance(children, list):
                continue
            parent_type = PARENT_TYPES.get(record_set)
            for child in children:
                if parent_type is not None:
                    index.setdefault((parent_type, child.get("id")), child)
                pending.append(child)
    return index


def find_parent(state, designs, parent_type, parent_id):
    """The design node that a request names as its parent, or None. The designs are walked
    once per change (state.design_index), not once per request: a large study's import makes
    thousands of requests."""
    if parent_type == "pro":
        return designs.get(parent_id)
    # The protocols in the order the walk took them before: the last one first.
    for protocol_id in reversed(list(designs)):
        index = state.design_index.get(protocol_id)
        if index is None:
            index = state.design_index[protocol_id] = records_by_parent(designs[protocol_id])
        node = index.get((parent_type, parent_id))
        if node is not None:
            return node
    return None


def serve_design(state, call):
    parent_type, record_set = REQUESTS[call.name]
    if call.mode != "r":
        raise Refusal("MODE", f"mode '{call.mode}' is not supported for {call.name}")
    designs = visible_designs(state, call)
    if call.parent is None or call.parent[1] != parent_type:
        raise Refusal("PARENT", f"{call.name} needs a parent of type '{parent_type}'")
    parent = find_parent(state, designs, parent_type, call.parent[0])
    if parent is None:
        raise Refusal("PARENT", f"unknown {parent_type} '{call.parent[0]}'")
    records = [Record(child.get("name", record_set), child.get("id", ""),
                      select_fields(call, child.get("fields", {})))
               for child in parent.get(record_set, [])]
    return Reply().add_recordset(record_set, records)


for _name in REQUESTS:
    serves("dtp", _name)(serve_design)


@control("design")
def replace_designs(state, document):
    if not isinstance(document, dict):
        raise ValueError("the body maps protocol ids to designs")
    state.data.setdefault("designs", {}).update(copy.deepcopy(document))
    state.design_index.clear()
    return {"designs": sorted(state.data["designs"])}


def design_nodes(designs):
    """Every record node of the designs, with the list that holds it."""
    pending = [(None, design) for design in designs.values()]
    while pending:
        holder, node = pending.pop()
        if holder is not None:
            yield holder, node
        for children in node.values():
            if isinstance(children, list):
                pending.extend((children, child) for child in children)


@control("design-edit")
def edit_designs(state, document):
    """Applies a list of edits to the designs, in order:
        {"record": id, "fields": {name: value}}    changes fields of the record with that id
        {"remove": id}                             removes the record with that id and its children
        {"parent": id, "set": record set, "add": {"id", "fields", ...}}
                                                   appends a record under the record (or the
                                                   protocol id) with that id
    """
    if not isinstance(document, list):
        raise ValueError("the body is a list of edits")
    designs = state.data.setdefault("designs", {})
    state.design_index.clear()
    for edit in document:
        if "add" in edit:
            if state.protocol(edit["parent"]):
                designs.setdefault(edit["parent"], {})
            parent = designs[edit["parent"]] if edit["parent"] in designs else next(
                (node for _, node in design_nodes(designs) if node.get("id") == edit["parent"]),
                None)
            if parent is None:
                raise ValueError(f"no record '{edit['parent']}'")
            parent.setdefault(edit["set"], []).append(copy.deepcopy(edit["add"]))
            continue
        wanted = edit.get("record", edit.get("remove"))
        found = next(((holder, node) for holder, node in design_nodes(designs)
                      if node.get("id") == wanted), None)
        if found is None:
            raise ValueError(f"no record '{wanted}'")
        holder, node = found
        if "remove" in edit:
            holder.remove(node)
        else:
            node.setdefault("fields", {}).update(edit.get("fields", {}))
    return {"edits": len(document)}
