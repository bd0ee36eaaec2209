"""The MongoDB stand-in's parts, started by testing/mongo_standin.py.

bsoncodec: BSON values and their encoding; errors: the errors a command answers with;
matching: comparison, queries, projections and sort orders; updates: update documents;
indexes: createIndexes, listIndexes and the count of uncovered queries; commands: storage,
cursors, test controls and the command dispatch; wire: the wire protocol and the connections;
process: listening, saving and stopping.
"""
