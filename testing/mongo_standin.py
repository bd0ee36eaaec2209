#!/usr/bin/python3
"""A MongoDB stand-in for tests and the local demo.

Speaks the wire protocol a current driver uses (the OP_QUERY hello handshake answered with
OP_REPLY, then OP_MSG commands) and implements, with MongoDB's semantics, the commands, queries,
projections and updates the service needs. Documents are kept exactly as they arrive: field order
and array element names survive a round trip byte for byte. Each connection is served on a
thread of its own; commands run one at a time, but a handshake or a hello is answered at once,
also while another connection's long command runs.

Usage: mongo_standin.py --port N [--data DIR] [--max-bson-size BYTES] [--max-write-batch N]
                        [--max-message-size BYTES] [--replica-set NAME] [--tls CERT KEY]
  --port 0 picks a free port; the server binds 127.0.0.1 only and prints one line
  "listening on 127.0.0.1:<port>" to standard output once it accepts connections.
  --data DIR keeps the data in DIR across restarts.
  --max-bson-size, --max-write-batch and --max-message-size lower the limits the server
  announces and enforces (MongoDB's 16 MB per document, with 16 KB more for a command's body;
  100000 statements per write command; 48000000 bytes per message), so that a test can see a
  client split its writes without sending that much.
  --replica-set NAME answers as the primary of the one-member replica set NAME (setName,
  hosts, primary, me and logicalSessionTimeoutMinutes in hello): a driver then sends retryable
  writes, each with its session's lsid and a txnNumber, and the server applies a write once per
  transaction number, answering a retry of one it applied with the first reply.
  --tls CERT KEY accepts TLS connections only, with the PEM certificate and key given.

Test controls are extra commands on the "admin" database whose names start with "standin":
standinFailCommand, standinSetReply, standinDelay and standinCloseConnection (with applied:
true the command runs before the connection closes, so that only its reply is lost) make the
next commands of a name fail, answer a given reply, wait or lose their connection (with
held: true standinDelay's command waits holding the server, as a long command does; a
command that sets maxTimeMS and would wait longer is ended after that time with
MaxTimeMSExpired, code 50, and does not run);
standinStepDown makes them answer as a primary that has just stepped down (NotWritablePrimary,
code 10107, with the label RetryableWriteError); standinElection (with --replica-set) makes the
set have no primary for the given milliseconds: hello answers as a secondary without "primary",
writes NotWritablePrimary with the label RetryableWriteError, and reads whose $readPreference
wants the primary NotPrimaryNoSecondaryOk (code 13435), until the member is elected again with
a greater electionId (0 ms: at once); standinWriteConcernError lets them run and adds
a writeConcernError to their replies; standinRollBack lets the next writes of a name (insert,
update, delete, findAndModify) run and answer as acknowledged, then undoes them in their
collection, as a primary that steps down before a majority has a w:1 write rolls it back;
standinCommandLog, standinConnectionCount and
standinReset observe and empty the server.

createIndexes and listIndexes keep a collection's indexes with MongoDB's rules (the default
"_id_" index; the same key, name and options again change nothing), without index structures:
standinUncoveredQueries tells how many finds, counts and queries of updates, deletes and
findAndModify no index covered since the last read or reset, a sorted find also where no
index that covers it serves its order (the rule is in mongostandin/indexes.py), of every client or, with driver: NAME, of the connections whose
handshake named that driver ("mongoc" for libmongoc), describes the first of them and starts
the count again.
"""

import os
import sys

from mongostandin.process import main

if __name__ == "__main__":
    code = main()
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(code)  # connection threads may still be blocked in recv
