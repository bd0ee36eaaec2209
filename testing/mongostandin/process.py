"""The process: listening, saving, stopping."""

import argparse
import logging
import os
import selectors
import socket
import ssl
import sys
import threading
import time

from .bsoncodec import BsonError
from .errors import CommandError
from .commands import Limits, ReplicaSet, StandInServer, Store
from .wire import Connection
from parent_watch import stop_with_parent
from stop_signals import StopSignals

log = logging.getLogger("mongo_standin")


# ---------------------------------------------------------------------------------------------
# Process: listening, saving, stopping.
# ---------------------------------------------------------------------------------------------


def save_if_dirty(server):
    if server.store.path is None:
        return
    with server.lock:
        if not server.dirty:
            return
        data = server.store.snapshot()
        server.dirty = False
        # Written under the lock so that an older snapshot never replaces a newer one.
        server.store.save(data)


def _saver(server):
    while True:
        time.sleep(0.5)
        try:
            save_if_dirty(server)
        except OSError as error:
            log.error("cannot save the data: %s", error)


def main(argv=None):
    parser = argparse.ArgumentParser(description="MongoDB stand-in for tests and the demo")
    parser.add_argument("--port", type=int, required=True, help="port on 127.0.0.1; 0 picks one")
    parser.add_argument("--data", help="directory that keeps the data across restarts")
    defaults = Limits()
    parser.add_argument("--max-bson-size", type=int, default=defaults.max_bson_size,
                        help="bytes per document announced; a command may be 16 KB larger")
    parser.add_argument("--max-write-batch", type=int, default=defaults.max_write_batch,
                        help="statements per write command announced and accepted")
    parser.add_argument("--max-message-size", type=int, default=defaults.max_message_size,
                        help="bytes per message announced and accepted")
    parser.add_argument("--replica-set", metavar="NAME",
                        help="answer as the primary of the one-member replica set NAME")
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"),
                        help="accept TLS connections only, with this certificate and key")
    args = parser.parse_args(argv)
    stop_with_parent()
    logging.basicConfig(stream=sys.stderr, level=logging.WARNING,
                        format="mongo_standin: %(levelname)s %(message)s")

    path = None
    if args.data:
        os.makedirs(args.data, exist_ok=True)
        path = os.path.join(args.data, "mongo_standin.bson")
    try:
        store = Store(path)
    except (BsonError, OSError, CommandError, AttributeError) as error:
        log.error("cannot read the data file %s: %s", path, error)
        return 1
    replica_set = ReplicaSet(args.replica_set) if args.replica_set else None
    server = StandInServer(store, Limits(args.max_bson_size, args.max_message_size,
                                          args.max_write_batch), replica_set)

    stop_signals = StopSignals()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        listener.bind(("127.0.0.1", args.port))
        listener.listen(128)
        listener.setblocking(False)
        if replica_set:
            replica_set.address = f"127.0.0.1:{listener.getsockname()[1]}"
        if path:
            threading.Thread(target=_saver, args=(server,), daemon=True).start()
        print(f"listening on 127.0.0.1:{listener.getsockname()[1]}", flush=True)
        _accept_until_stopped(listener, server, stop_signals, _tls_context(args.tls))
    except OSError as error:
        log.error("cannot serve on port %d: %s", args.port, error)
        return 1
    finally:
        listener.close()
    save_if_dirty(server)
    return 0


def _tls_context(files):
    """The server's TLS context for --tls CERT KEY, or None."""
    if files is None:
        return None
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(*files)
    return context


def _accept_until_stopped(listener, server, stop_signals, tls):
    selector = selectors.DefaultSelector()
    selector.register(listener, selectors.EVENT_READ)
    selector.register(stop_signals, selectors.EVENT_READ)
    while True:
        ready = [key.fileobj for key, _ in selector.select()]
        if stop_signals in ready:
            stop_signals.wait()
            return
        try:
            sock, _ = listener.accept()
        except BlockingIOError:
            continue  # the client gave up before it was accepted
        sock.setblocking(True)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if tls is not None:
            # The handshake runs on the connection's thread, with its first read.
            sock = tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        Connection(server, sock).start()
