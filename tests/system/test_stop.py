"""`stop` and `firewall-reapply` clean up after a daemon that did not."""

import pytest

from router_driver import call


@pytest.mark.parametrize("command, answer", [("stop", "running"), ("firewall-reapply", "active")])
def test_the_rules_of_a_dead_daemon_are_removed(lab, command, answer):
    before = lab.network_state()
    lab.configure(runtime_node="HK", selected_node="HK")
    assert call(lab, "firewall_apply") == call(lab, "dnsmasq_apply") == "ok"

    assert lab.ok(command) == {answer: False}
    assert lab.network_state() == before
    assert lab.settings()["selected_node"] == "HK"
    assert (lab.settings()["runtime_node"] is None) == (command == "stop")
