"""The study team's work through the binary: login, import, the study list, JSON:API edits,
a design change and its synchronization, copy and removal, each step checked in the replies,
in MongoDB and in the audit log."""

import flows


def test_staff_flow_from_login_to_removal_of_the_study(fresh):
    flows.staff_flow(fresh)
