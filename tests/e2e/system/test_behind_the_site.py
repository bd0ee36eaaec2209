"""The system behind the nginx site of packaging/ as deployed: the study team and the patient
app talk TLS to nginx, nginx passes their requests to the service over plain HTTP."""

import os

import flows
import pytest
from front_proxy import FrontProxy

from conftest import PATIENT_ID, Client, base64_text, module_system


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    """The system with the service on plain HTTP behind the site; its client talks to nginx."""
    system = module_system(tmp_path_factory, {"service.use-ssl": "false"})
    made = next(system)
    prefix = made.root / "nginx"
    prefix.mkdir()
    with FrontProxy(prefix, made.service.port, made.tls, made.service.root / "www") as proxy:
        made.client = Client(proxy.port, made.tls["ca_cert"])
        yield made
    next(system, None)  # stops the system and checks how the service ended


def test_a_photo_reaches_the_capture_server_byte_for_byte(site):
    staff = flows.Staff(site)
    patient = flows.Patient(site)
    version_id = flows.prepare_study(staff)
    patient.activate(version_id)
    events = {e["name"]: e for e in patient.get("scheduled-events")}
    prep = patient.get(f"scheduled-events/{events['WEEK-1-PREP']['id']}/widgets")
    photo = next(w for w in prep if w["name"] == "CUFF-PHOTO")["measurements"][0]["id"]

    # A phone's photo of 6 MiB: 8 MiB of Base64 text, well above the 1 MiB of other bodies.
    image = os.urandom(6 << 20)
    reply = patient.call("PATCH", f"measurements/{photo}",
                         {"value": base64_text(image), "mime-type": "image/jpeg"})
    assert reply.status == 200, reply
    attachments = site.fake.patient(PATIENT_ID)["attachments"]
    assert [(a["measurement"], a["media-type"], a["file-name"]) for a in attachments] == [
        ("m.0001.9", "image/jpeg", "data.jpg")]
    assert attachments[0]["bytes"] == base64_text(image)

    # Elsewhere the site keeps to the service's 1 MiB.
    reply = patient.call("PATCH", "UserInfo/email", {"value": "x" * (1 << 20)})
    assert reply.status == 413, reply
