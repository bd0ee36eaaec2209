#!/usr/bin/python3
"""A local SMTP server for tests and the demo, on Debian's aiosmtpd.

    smtp_server.py --port N --spool DIR --user U --password P [--tls CERT KEY]
                   [--no-login] [--refuse-login]

It binds 127.0.0.1, prints "listening on 127.0.0.1:<port>" on standard output once it accepts
connections and writes nothing else there; its log goes to standard error.

It behaves like a mail gateway that takes mail only from its one account:
  --tls CERT KEY   offer STARTTLS with this certificate (without it STARTTLS is refused)
  AUTH LOGIN and AUTH PLAIN are offered after STARTTLS only, and MAIL needs a login;
  LOGIN sends the common challenges "Username:" and "Password:"
  --no-login       offer AUTH PLAIN only
  --refuse-login   refuse every login ("535 5.7.8 Authentication credentials invalid")

What it received goes below the spool directory DIR:
  commands.log     one line per command verb received ("EHLO", "STARTTLS", "AUTH", "MAIL", ...),
                   "CONNECT" when a client connects and "TLS" when its handshake completes;
                   never an argument, so no credentials
  message-NNNN.json  every accepted message: {"mail_from", "rcpt_tos", "login", "tls",
                   "data" (as received, dots unstuffed, CRLF kept), "headers" ([name, value] in
                   order, folded values unfolded), "body" (after the blank line)}

Tests start it through SmtpServer below (pytest) or tests/support/SmtpServer.h (C++).
"""

import argparse
import asyncio
import email.parser
import email.policy
import json
import logging
import os
import ssl
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

from parent_watch import stop_with_parent  # noqa: E402
from stop_signals import StopSignals  # noqa: E402
from standin_process import StandIn  # noqa: E402

SCRIPT = "smtp_server.py"
USER = "tavo-smtp"
PASSWORD = "smtp-secret"

log = logging.getLogger("smtp_server")


class Spool:
    """Writes the command log and the accepted messages below one directory."""

    def __init__(self, directory):
        os.makedirs(directory, exist_ok=True)
        self.directory = directory
        self.count = len([n for n in os.listdir(directory) if n.startswith("message-")])
        self.commands = open(os.path.join(directory, "commands.log"), "a", encoding="ascii")

    def command(self, verb):
        self.commands.write(verb + "\n")
        self.commands.flush()

    def message(self, record):
        self.count += 1
        path = os.path.join(self.directory, f"message-{self.count:04d}.json")
        with open(path + ".part", "w", encoding="utf-8") as out:
            json.dump(record, out, ensure_ascii=False, indent=1)
        os.replace(path + ".part", path)


def describe(envelope, session):
    """The record of one accepted message."""
    data = envelope.original_content.decode("utf-8", errors="replace")
    head, _, body = data.partition("\r\n\r\n")
    parsed = email.parser.Parser(policy=email.policy.compat32).parsestr(head + "\r\n\r\n",
                                                                        headersonly=True)
    headers = [[name, value.replace("\r\n", "").replace("\n", "")]
               for name, value in parsed.items()]
    login = getattr(session.auth_data, "login", None)
    return {
        "mail_from": envelope.mail_from,
        "rcpt_tos": list(envelope.rcpt_tos),
        "login": login.decode("utf-8", errors="replace") if isinstance(login, bytes) else login,
        "tls": session.ssl is not None,
        "data": data,
        "headers": headers,
        "body": body,
    }


class Handler:
    def __init__(self, spool):
        self.spool = spool

    async def handle_DATA(self, server, session, envelope):
        self.spool.message(describe(envelope, session))
        return "250 OK"


def make_server_class():
    from aiosmtpd.smtp import SMTP

    class RecordingSMTP(SMTP):
        """aiosmtpd's server with the LOGIN challenges clients expect and a command log."""

        AuthLoginUsernameChallenge = "Username:"
        AuthLoginPasswordChallenge = "Password:"

        def __init__(self, handler, spool, **options):
            super().__init__(handler, **options)
            self.spool = spool
            for verb, method in list(self._smtp_methods.items()):
                self._smtp_methods[verb] = self._recorded(verb, method)

        def _recorded(self, verb, method):
            async def run(arg):
                self.spool.command(verb)
                await method(arg)
            return run

        def connection_made(self, transport):
            # Called a second time, with the TLS transport, once STARTTLS has completed.
            self.spool.command("TLS" if self._original_transport is not None else "CONNECT")
            super().connection_made(transport)

    return RecordingSMTP


def make_authenticator(user, password, refuse):
    from aiosmtpd.smtp import AuthResult

    def authenticate(server, session, envelope, mechanism, credentials):
        accepted = (not refuse and credentials.login == user.encode()
                    and credentials.password == password.encode())
        # handled=False makes aiosmtpd answer a refusal with 535 instead of staying silent.
        return AuthResult(success=accepted, handled=False,
                          auth_data=credentials if accepted else None)

    return authenticate


def tls_context(certificate, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate, key)
    return context


async def serve(args, stop_signals):
    server_class = make_server_class()
    spool = Spool(args.spool)
    handler = Handler(spool)
    options = {
        "hostname": "localhost",
        "tls_context": tls_context(*args.tls) if args.tls else None,
        "auth_required": True,
        "auth_require_tls": True,
        "auth_exclude_mechanism": ["LOGIN"] if args.no_login else [],
        "authenticator": make_authenticator(args.user, args.password, args.refuse_login),
        "enable_SMTPUTF8": True,
    }
    loop = asyncio.get_running_loop()
    server = await loop.create_server(
        lambda: server_class(handler, spool, loop=loop, **options), host="127.0.0.1",
        port=args.port)
    # Not the loop's own signal handlers: closing the loop would restore the default action,
    # and a second stop signal right after the first would then kill the server.
    stopped = asyncio.Event()

    def stop():
        loop.remove_reader(stop_signals.fileno())
        stop_signals.wait()
        stopped.set()

    loop.add_reader(stop_signals.fileno(), stop)
    print(f"listening on 127.0.0.1:{server.sockets[0].getsockname()[1]}", flush=True)
    await stopped.wait()
    server.close()


def main(argv=None):
    parser = argparse.ArgumentParser(description="local SMTP server for tests and the demo")
    parser.add_argument("--port", type=int, required=True, help="port on 127.0.0.1; 0 picks one")
    parser.add_argument("--spool", required=True, help="directory for the received mail")
    parser.add_argument("--user", default=USER)
    parser.add_argument("--password", default=PASSWORD)
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"), help="offer STARTTLS")
    parser.add_argument("--no-login", action="store_true", help="offer AUTH PLAIN only")
    parser.add_argument("--refuse-login", action="store_true", help="refuse every login")
    args = parser.parse_args(argv)
    stop_with_parent()
    logging.basicConfig(stream=sys.stderr, level=logging.WARNING,
                        format="smtp_server: %(name)s %(levelname)s %(message)s")
    # aiosmtpd warns about its own use of a deprecated attribute on every login.
    logging.getLogger("mail.log").addFilter(
        lambda record: "login_data is deprecated" not in record.getMessage())
    try:
        asyncio.run(serve(args, StopSignals()))
    except (OSError, ssl.SSLError) as error:
        log.error("cannot serve on port %d: %s", args.port, error)
        return 1
    return 0


class SmtpServer(StandIn):
    """The server running for one test (pytest), with what it received.

    directory: where the spool (and, for tls=True, the certificates) go.
    tls: True makes a test CA and a certificate for 127.0.0.1 and localhost with
    certificates.py (trust ca_cert, e.g. through SSL_CERT_FILE); a (cert, key) pair uses those;
    False refuses STARTTLS.
    """

    def __init__(self, directory, user=USER, password=PASSWORD, tls=True, login=True,
                 refuse_login=False, port=0):
        self.spool = os.path.join(str(directory), "spool")
        self.user = user
        self.password = password
        self.ca_cert = None
        args = ["--spool", self.spool, "--user", user, "--password", password]
        if tls is True:
            import certificates
            made = certificates.make_certificates(os.path.join(str(directory), "smtp-tls"))
            self.ca_cert = made["ca_cert"]
            tls = (made["cert"], made["key"])
        if tls:
            args += ["--tls", *tls]
        if not login:
            args.append("--no-login")
        if refuse_login:
            args.append("--refuse-login")
        super().__init__(SCRIPT, *args, port=port)

    def commands(self):
        """The command verbs received so far, in order (see the module's text)."""
        path = os.path.join(self.spool, "commands.log")
        if not os.path.exists(path):
            return []
        with open(path, encoding="ascii") as lines:
            return lines.read().split()

    def messages(self):
        """The accepted messages so far, oldest first."""
        names = sorted(n for n in os.listdir(self.spool)
                       if n.startswith("message-") and n.endswith(".json"))
        result = []
        for name in names:
            with open(os.path.join(self.spool, name), encoding="utf-8") as record:
                result.append(json.load(record))
        return result


if __name__ == "__main__":
    sys.exit(main())
