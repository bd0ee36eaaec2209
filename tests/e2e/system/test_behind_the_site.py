"""The system behind the nginx site of packaging/ as deployed: the study team and the patient
app talk TLS to nginx, nginx passes their requests to the service over plain HTTP."""

import os
import threading

import flows
import pytest
from front_proxy import FrontProxy
from service_process import wait_until

from conftest import (ACTIVE_PATIENT_ID, ACTIVE_PATIENT_PASSWORD, PATIENT_ID, STAFF_PASSWORD,
                      STAFF_USER, STUDY_DB, Client, base64_text, module_system)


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


def test_an_import_that_outlasts_the_sites_usual_wait_is_answered(site, tmp_path):
    # A copy of the site that waits 2 s for the service's replies outside /api/config; the
    # capture-server fake holds the import at its first design read and a patient's Validate,
    # and lets the import go only once the site has cut the patient's request off.
    site.clean()
    with FrontProxy(tmp_path, site.service.port, site.tls, site.service.root / "www",
                    read_timeout=2) as proxy:
        client = Client(proxy.port, site.tls["ca_cert"])
        login = client.request("POST", "/api/config/session", {"data": {
            "username": STAFF_USER, "password": STAFF_PASSWORD}})
        assert login.status == 200, login
        token = login.json["success"]["session-id"]
        site.fake.faults({"match": {"script": "dtp", "name": "study-schedule"}, "hold": "import"},
                         {"match": {"script": "tavo", "name": "validate-pid"}, "hold": "patient"})
        imported = []
        importing = threading.Thread(target=lambda: imported.append(client.request(
            "POST", "/api/config/studies", {"data": {"study-id": flows.PROTOCOL,
                                                     "study-name": "v1"}}, token)))
        importing.start()
        try:
            assert wait_until(lambda: site.fake.held() == {"import": 1}, 60)
            patient = client.request("GET", "/api/patient/Validate", token=(
                f"patient-id={ACTIVE_PATIENT_ID};patient-password={ACTIVE_PATIENT_PASSWORD};"
                f"study-id={STUDY_DB};version-id={'0' * 24}"))
            assert patient.status == 504, patient
            assert site.fake.held() == {"import": 1, "patient": 1}
        finally:
            site.fake.release()
            importing.join(120)
        assert imported and imported[0].status == 200, imported
        assert [v["name"] for v in site.study().version.find()] == ["v1"]
