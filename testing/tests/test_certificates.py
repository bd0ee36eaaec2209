"""The certificate helper makes chains that openssl verifies for the names asked for."""

import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import certificates  # noqa: E402


def openssl(*args):
    return subprocess.run(["openssl", *args], capture_output=True, text=True)


def verify(ca_file, cert, host):
    flag = "-verify_ip" if host[0].isdigit() else "-verify_hostname"
    return openssl("verify", "-CAfile", ca_file, flag, host, cert)


def test_server_certificate_is_signed_by_the_ca_for_each_host(tmp_path):
    made = certificates.make_certificates(str(tmp_path), hosts=("127.0.0.1", "localhost"))
    for host in ("127.0.0.1", "localhost"):
        assert verify(made["ca_cert"], made["cert"], host).returncode == 0
    assert verify(made["ca_cert"], made["cert"], "example.test").returncode != 0
    key_modulus = openssl("rsa", "-noout", "-modulus", "-in", made["key"]).stdout
    cert_modulus = openssl("x509", "-noout", "-modulus", "-in", made["cert"]).stdout
    assert key_modulus and key_modulus == cert_modulus


def test_second_server_name_reuses_the_ca(tmp_path):
    first = certificates.make_certificates(str(tmp_path))
    second = certificates.make_certificates(str(tmp_path), hosts=("smtp.test",), tls_name="smtp")
    assert first["ca_cert"] == second["ca_cert"]
    assert verify(first["ca_cert"], first["cert"], "127.0.0.1").returncode == 0
    assert verify(second["ca_cert"], second["cert"], "smtp.test").returncode == 0


def test_self_signed_is_not_trusted_by_the_test_ca(tmp_path):
    made = certificates.make_certificates(str(tmp_path / "ca"))
    untrusted = certificates.make_self_signed(str(tmp_path / "self"))
    assert verify(made["ca_cert"], untrusted["cert"], "127.0.0.1").returncode != 0
    assert verify(untrusted["cert"], untrusted["cert"], "127.0.0.1").returncode == 0


def test_command_line_writes_three_files_and_prints_nothing(tmp_path):
    script = os.path.join(os.path.dirname(certificates.__file__), "certificates.py")
    result = subprocess.run(["/usr/bin/python3", script, str(tmp_path), "--host", "127.0.0.1"],
                            capture_output=True, text=True)
    assert result.returncode == 0
    assert result.stdout == ""
    assert sorted(os.listdir(tmp_path)) == ["ca.pem", "server.key", "server.pem"]
    assert verify(str(tmp_path / "ca.pem"), str(tmp_path / "server.pem"), "127.0.0.1").returncode == 0


def test_no_hosts_is_refused(tmp_path):
    with pytest.raises(ValueError):
        certificates.make_certificates(str(tmp_path), hosts=())
