"""A patient's work through the binary on the imported demo study: activation, account and
study information, events with their widgets, values written to the capture server, an
unscheduled event, an SMS, and a password change."""

import flows


def test_patient_flow_on_the_imported_study(fresh):
    flows.patient_flow(fresh)
