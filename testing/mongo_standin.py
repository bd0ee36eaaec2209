#!/usr/bin/python3
"""A MongoDB stand-in for tests and the local demo.

Speaks the wire protocol a current driver uses (the OP_QUERY hello handshake answered with
OP_REPLY, then OP_MSG commands) and implements, with MongoDB's semantics, the commands, queries,
projections and updates the service needs. Documents are kept exactly as they arrive: field order
and array element names survive a round trip byte for byte.

Usage: mongo_standin.py --port N [--data DIR] [--max-bson-size BYTES] [--max-write-batch N]
                        [--max-message-size BYTES]
  --port 0 picks a free port; the server binds 127.0.0.1 only and prints one line
  "listening on 127.0.0.1:<port>" to standard output once it accepts connections.
  --data DIR keeps the data in DIR across restarts.
  --max-bson-size, --max-write-batch and --max-message-size lower the limits the server
  announces and enforces (MongoDB's 16 MB per document, with 16 KB more for a command's body;
  100000 statements per write command; 48000000 bytes per message), so that a test can see a
  client split its writes without sending that much.

Test controls are extra commands on the "admin" database whose names start with "standin".
"""

import os
import sys

from mongostandin.process import main

if __name__ == "__main__":
    code = main()
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(code)  # connection threads may still be blocked in recv
