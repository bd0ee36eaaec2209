#!/usr/bin/python3
"""Makes TLS certificates for tests and the local demo with the `openssl` command.

Nothing made here is committed: every test makes its own, in its own temporary directory.
Keys are RSA 2048 with SHA-256 signatures, unencrypted, valid for two days, which Debian's
default OpenSSL security level accepts.

    make_certificates(dir)   a test CA and a server certificate signed by it
    make_self_signed(dir)    a self-signed server certificate that no client trusts

Command line (prints nothing, writes ca.pem, server.pem and server.key into DIR):

    testing/certificates.py DIR [--host H ...] [--self-signed]
"""

import argparse
import ipaddress
import os
import subprocess
import sys

DEFAULT_HOSTS = ("127.0.0.1", "localhost")
DAYS = "2"
KEY = "rsa:2048"


def _openssl(*args):
    """Runs openssl quietly; a failure raises with openssl's own message."""
    result = subprocess.run(["openssl", *args], capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"openssl {args[0]} failed: {result.stderr.strip()}")


def _subject_alt_name(hosts):
    """"IP:127.0.0.1,DNS:localhost": each host is an IP address entry or a DNS name entry."""
    if not hosts:
        raise ValueError("at least one host name or address is needed")
    entries = []
    for host in hosts:
        try:
            entries.append(f"IP:{ipaddress.ip_address(host)}")
        except ValueError:
            entries.append(f"DNS:{host}")
    return ",".join(entries)


def _server_extensions(hosts):
    return [
        "basicConstraints=critical,CA:FALSE",
        "keyUsage=critical,digitalSignature,keyEncipherment",
        "extendedKeyUsage=serverAuth",
        f"subjectAltName={_subject_alt_name(hosts)}",
    ]


def make_certificates(directory, hosts=DEFAULT_HOSTS, tls_name="server"):
    """Creates a test CA and a server certificate signed by it for `hosts`.

    Writes ca.pem and ca.key (the CA), <tls_name>.pem and <tls_name>.key (the server) into
    `directory` (created when missing) and returns {"ca_cert", "cert", "key"} as paths.
    Calling it again with another tls_name in the same directory signs a further server
    certificate with the CA already there.
    """
    server_extensions = _server_extensions(hosts)
    os.makedirs(directory, exist_ok=True)
    ca_cert = os.path.join(directory, "ca.pem")
    ca_key = os.path.join(directory, "ca.key")
    cert = os.path.join(directory, f"{tls_name}.pem")
    key = os.path.join(directory, f"{tls_name}.key")
    request = os.path.join(directory, f"{tls_name}.csr")
    extensions = os.path.join(directory, f"{tls_name}.ext")

    if not (os.path.exists(ca_cert) and os.path.exists(ca_key)):
        _openssl("req", "-x509", "-newkey", KEY, "-sha256", "-nodes", "-days", DAYS,
                 "-keyout", ca_key, "-out", ca_cert, "-subj", "/CN=Tavo Test CA",
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign")

    _openssl("req", "-new", "-newkey", KEY, "-nodes", "-keyout", key, "-out", request,
             "-subj", f"/CN={hosts[0]}")
    with open(extensions, "w") as out:
        out.write("\n".join(server_extensions) + "\n")
    serial = "0x" + os.urandom(8).hex()
    _openssl("x509", "-req", "-in", request, "-CA", ca_cert, "-CAkey", ca_key, "-set_serial",
             serial, "-sha256", "-days", DAYS, "-extfile", extensions, "-out", cert)
    os.remove(request)
    os.remove(extensions)
    return {"ca_cert": ca_cert, "cert": cert, "key": key}


def make_self_signed(directory, hosts=DEFAULT_HOSTS, tls_name="selfsigned"):
    """Creates a self-signed server certificate for `hosts` that is signed by no test CA.

    Writes <tls_name>.pem and <tls_name>.key and returns {"cert", "key"}; a client that
    trusts only the CA of make_certificates refuses it.
    """
    extension_args = []
    for extension in _server_extensions(hosts):
        extension_args += ["-addext", extension]
    os.makedirs(directory, exist_ok=True)
    cert = os.path.join(directory, f"{tls_name}.pem")
    key = os.path.join(directory, f"{tls_name}.key")
    _openssl("req", "-x509", "-newkey", KEY, "-sha256", "-nodes", "-days", DAYS,
             "-keyout", key, "-out", cert, "-subj", f"/CN={hosts[0]}", *extension_args)
    return {"cert": cert, "key": key}


def main(argv=None):
    parser = argparse.ArgumentParser(description="Write ca.pem, server.pem and server.key.")
    parser.add_argument("directory")
    parser.add_argument("--host", action="append", dest="hosts",
                        help="host name or IP address for the certificate (repeatable; "
                             "default 127.0.0.1 and localhost)")
    parser.add_argument("--self-signed", action="store_true",
                        help="write a self-signed server.pem and server.key, and no CA")
    args = parser.parse_args(argv)
    hosts = tuple(args.hosts) if args.hosts else DEFAULT_HOSTS
    try:
        if args.self_signed:
            make_self_signed(args.directory, hosts, tls_name="server")
        else:
            make_certificates(args.directory, hosts)
            # The CA's key is needed only to sign; leave nothing behind that could sign more.
            os.remove(os.path.join(args.directory, "ca.key"))
    except (RuntimeError, ValueError, OSError) as error:
        print(error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
