#!/usr/bin/python3
"""Compares two databases of a MongoDB server as pymongo reads them: the same collections, each
with the same documents byte for byte, in the same order.

Usage: same_documents.py PORT DATABASE OTHER
Prints "<n> documents in <k> collections are the same" and exits 0, or prints the first
difference and exits 1.
"""

import os
import sys

import bson
import pymongo
from bson.codec_options import CodecOptions
from bson.raw_bson import RawBSONDocument

RAW = CodecOptions(document_class=RawBSONDocument)


def documents(client, database):
    db = client.get_database(database, codec_options=RAW)
    return {name: [d.raw for d in db[name].find()] for name in db.list_collection_names()}


def first_difference(mine, theirs):
    if sorted(mine) != sorted(theirs):
        return f"the collections differ: {sorted(mine)} and {sorted(theirs)}"
    for name in sorted(mine):
        if len(mine[name]) != len(theirs[name]):
            return f"{name}: {len(mine[name])} and {len(theirs[name])} documents"
        for index, (one, other) in enumerate(zip(mine[name], theirs[name])):
            if one != other:
                return f"{name}[{index}] differs:\n  {bson.decode(one)}\n  {bson.decode(other)}"
    return None


def main(port, database, other):
    client = pymongo.MongoClient("127.0.0.1", int(port), serverSelectionTimeoutMS=5000)
    try:
        mine, theirs = documents(client, database), documents(client, other)
    finally:
        client.close()
    difference = first_difference(mine, theirs)
    if difference:
        print(difference)
        return 1
    total = sum(len(docs) for docs in mine.values())
    print(f"{total} documents in {len(mine)} collections are the same")
    return 0


if __name__ == "__main__":
    code = main(*sys.argv[1:])
    sys.stdout.flush()
    os._exit(code)  # without waiting half a second for pymongo's monitor threads to end
