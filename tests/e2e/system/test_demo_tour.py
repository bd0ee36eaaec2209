"""The README's demo tour, pasted into bash against the whole system on the demo's fixture, gives
the replies the README describes, also when it is pasted a second time."""

import json
import os
import re
import subprocess

import pytest

from conftest import DEMO_FIXTURE, SOURCE_DIR, module_system


@pytest.fixture(scope="module")
def system(tmp_path_factory):
    with open(DEMO_FIXTURE, encoding="utf-8") as stream:
        fixture = json.load(stream)
    # Plain HTTP, as scripts/run serves it.
    yield from module_system(tmp_path_factory, {"service.use-ssl": "false"}, fixture=fixture)


def tour_blocks():
    """The shell blocks of the README's demo tour: the tour, then how to start over."""
    readme = open(os.path.join(SOURCE_DIR, "README.md"), encoding="utf-8").read()
    section = readme[readme.index("## Demo tour\n"):readme.index("## Running the service\n")]
    return [block.split("\n```\n")[0] for block in section.split("```sh\n")[1:]]


def tour_commands():
    return tour_blocks()[0]


EXPECTED = [
    r"session-id=S1;username=designer;sig=[0-9a-f]{64};",
    r"[0-9a-f]{24}",
    re.escape('{"study":"PRO_DEMO1","name":"DEMO-1","can-change":"yes"}'),
    re.escape('{"name":"WEIGHT","type":"KEYPAD_NUMBER","unit":"kg"}'),
    re.escape('"Weight (kg)"'),
    re.escape('"v1"'),
    *[name + " enabled: true" for name in (
        "BASELINE", "BASELINE-EVENING", "WEEK-1-PREP", "WEEK-1", "MONTH-3-FASTING", "MONTH-3",
        "MONTH-3-CALL", "HEADACHE", "DIZZINESS")],
    r"patient-id=DEMO-1-0001;patient-password=first-pw;study-id=PRO_DEMO1;version-id=[0-9a-f]{24}",
    r'\{"id":"[0-9a-f]{24}_tp.0001.1","name":"BASELINE","value":"2024-03-04T08:00:00"\}',
    r'\{"id":"[0-9a-f]{24}_tp.0001.2","name":"BASELINE-EVENING","value":"2024-03-04T20:00:00"\}',
    *[r'\{"name":"%s","type":"%s","measurement":"[0-9a-f]{24}_m.0001.%d"\}' % (name, kind, n)
      for n, (name, kind) in enumerate([
          ("SYSTOLIC", "KEYPAD_NUMBER"), ("DIASTOLIC", "KEYPAD_NUMBER"),
          (r"Weight \(kg\)", "KEYPAD_NUMBER"), ("SMOKER", "HORIZONTAL_BUTTON_BOOL"),
          ("MEDICATION", "DIAL_ENUM")], start=1)],
    r'\{"id":"[0-9a-f]{24}_m.0001.1","value":"120"\}',
    r'\{"id":"m.0001.1",.*"name":"SYSTOLIC","value":"120",.*\}',
    re.escape('{"message":"SmsNotifier send message successfully","status":"success"}'),
    re.escape('{"rcpt_tos":["+31612345678@sms.example.test"],"body":"Time to measure\\r\\n"}'),
]


def paste_tour(system, commands=None):
    commands = ((commands or tour_commands())
                .replace("http://127.0.0.1:8080", f"http://127.0.0.1:{system.service.port}")
                .replace("http://127.0.0.1:8090", f"https://127.0.0.1:{system.fake.standin.port}")
                .replace("build/release/demo/mail", system.smtp.spool))
    return subprocess.run(["bash", "-o", "pipefail", "-c", commands], capture_output=True,
                          text=True, timeout=120, cwd=SOURCE_DIR,
                          env=dict(os.environ, CURL_CA_BUNDLE=system.tls["ca_cert"]))


def test_the_demo_tour_gives_the_replies_the_readme_shows(system):
    result = paste_tour(system)
    assert (result.returncode, result.stderr) == (0, "")
    lines = result.stdout.splitlines()
    assert len(lines) == len(EXPECTED), result.stdout
    for line, pattern in zip(lines, EXPECTED):
        assert re.fullmatch(pattern, line), (line, pattern)

    # Pasted again: the import is refused, so no version id, and the tour's step that makes it
    # active sends "null", which is refused; the demo goes on with the first version.
    again = paste_tour(system)
    assert (again.returncode, again.stderr) == (0, "")
    expected = list(EXPECTED)
    expected[0] = expected[0].replace("S1", "S2")
    expected[1] = expected[5] = "null"
    expected[3] = re.escape('{"name":"Weight (kg)","type":"KEYPAD_NUMBER","unit":"kg"}')
    expected.append(expected[-1])  # the mails of both pastes
    lines_again = again.stdout.splitlines()
    assert len(lines_again) == len(expected), again.stdout
    for line, pattern in zip(lines_again, expected):
        assert re.fullmatch(pattern, line), (line, pattern)
    assert lines_again[15] == lines[15]  # the patient's token names the first version


def test_the_tour_starts_over_as_the_readme_says(system):
    # After a paste, the lines of the README that start over, in the same shell.
    tour, start_over = tour_blocks()
    result = paste_tour(system, tour + "\n" + start_over)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.splitlines()[-2:] == [
        '{"success":{"message":"remove \'PRO_DEMO1.all\'","status":"success",'
        '"study-id":"PRO_DEMO1","version-id":"all"}}',
        '{"reset":true}']
    # The fake is back at its fixture: the patient not activated, no value written.
    patient = system.fake.patient("DEMO-1-0001")
    assert patient["password"] is None
    assert {m["value"] for m in patient["measurements"]} == {"?"}
    for mail in os.listdir(system.smtp.spool):
        if mail.startswith("message-"):
            os.remove(os.path.join(system.smtp.spool, mail))

    again = paste_tour(system)
    assert (again.returncode, again.stderr) == (0, "")
    lines = again.stdout.splitlines()
    assert len(lines) == len(EXPECTED), again.stdout
    for line, pattern in zip(lines[1:], EXPECTED[1:]):
        assert re.fullmatch(pattern, line), (line, pattern)
