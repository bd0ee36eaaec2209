"""The local SMTP server takes mail only from its account after STARTTLS and AUTH, sends the
LOGIN challenges clients expect, answers refused logins, and records what it received."""

import base64
import os
import smtplib
import ssl
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from smtp_server import SmtpServer  # noqa: E402

MAIL = (b"From: study@tavo.test\r\nTo: <+491701234567@sms.test>\r\n"
        b"Subject: =?UTF-8?q?f=C3=BCr?=\r\n =?UTF-8?q?_Sie?=\r\n\r\n"
        b"line\r\n.\r\n..dots\r\n")


def secure_client(server):
    client = smtplib.SMTP("127.0.0.1", server.port, timeout=10)
    client.starttls(context=ssl.create_default_context(cafile=server.ca_cert))
    client.ehlo()
    return client


def test_accepted_mail_is_recorded_with_envelope_headers_and_body(tmp_path):
    with SmtpServer(tmp_path) as server:
        client = secure_client(server)
        client.login(server.user, server.password)
        client.sendmail("study@tavo.test", ["+491701234567@sms.test"], MAIL)
        client.quit()
        [mail] = server.messages()
        assert server.commands() == ["CONNECT", "EHLO", "STARTTLS", "TLS", "EHLO", "AUTH",
                                     "MAIL", "RCPT", "DATA", "QUIT"]
    assert mail["mail_from"] == "study@tavo.test"
    assert mail["rcpt_tos"] == ["+491701234567@sms.test"]
    assert mail["login"] == server.user and mail["tls"] is True
    assert mail["headers"] == [["From", "study@tavo.test"],
                               ["To", "<+491701234567@sms.test>"],
                               ["Subject", "=?UTF-8?q?f=C3=BCr?= =?UTF-8?q?_Sie?="]]
    assert mail["body"] == "line\r\n.\r\n..dots\r\n"
    assert mail["data"] == MAIL.decode()


def test_login_challenges_and_refusals(tmp_path):
    with SmtpServer(tmp_path / "one") as server:
        client = secure_client(server)
        assert client.docmd("AUTH", "LOGIN") == (334, base64.b64encode(b"Username:"))
        assert client.docmd(base64.b64encode(server.user.encode()).decode()) == (
            334, base64.b64encode(b"Password:"))
        code, _ = client.docmd(base64.b64encode(b"wrong").decode())
        assert code == 535
        assert client.mail("study@tavo.test")[0] == 530
    with SmtpServer(tmp_path / "two", refuse_login=True) as server:
        with pytest.raises(smtplib.SMTPAuthenticationError):
            secure_client(server).login(server.user, server.password)
    with SmtpServer(tmp_path / "three", login=False) as server:
        assert secure_client(server).esmtp_features["auth"].split() == ["PLAIN"]


def test_without_tls_starttls_and_auth_are_refused(tmp_path):
    with SmtpServer(tmp_path, tls=False) as server:
        client = smtplib.SMTP("127.0.0.1", server.port, timeout=10)
        client.ehlo()
        assert not client.has_extn("starttls") and not client.has_extn("auth")
        assert client.docmd("STARTTLS")[0] == 454
        assert client.docmd("AUTH", "LOGIN")[0] == 538
        assert server.messages() == []
