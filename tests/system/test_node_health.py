"""The check of the selected node, by the daemon and by `node-health`, and the fault notice."""

import fcntl
import json
import time

import pytest
from lab import seed_nodes, start_daemon, wait_until
from lab.panels import Node
from operator_site import publish_settings

scripted_delays = pytest.mark.scripted_engine(reason="scripts each node's delay test")

HK, JP, US = "🇭🇰 HK", "🇯🇵 JP", "US x2"
HK_IS_DEAD = {HK: "fail", JP: 100, US: 60}
SESSION = json.dumps({"token": "t", "panel_url": "https://panel.example.com"})


def connect(lab, signed_in=False, **delay_test):
    """Starts the proxy on HK. Unless it is `signed_in` by then, the daemon makes no check."""
    publish_settings(lab, lab.panel(), delayTest=delay_test)
    seed_nodes(lab, [Node(name, "node.example.net") for name in HK_IS_DEAD],
               session_json=SESSION if signed_in else None)
    lab.engine.script(delays=HK_IS_DEAD)
    daemon = start_daemon(lab, env={"NIMBO_LOG_PLAINTEXT": "1"})
    if not signed_in:
        wait_until(lambda: any("跳过节点健康检查" in log.read_text(errors="replace")
                               for log in lab.path("logs").iterdir()))
        lab.configure(session_json=SESSION)
    return daemon


def node_in_use(lab):
    return lab.engine.api("/proxies/PROXY").json["now"]


def notice(lab):
    return lab.ok("node-fault-notice")["notice"]


@scripted_delays
def test_the_daemon_leaves_a_dead_node_when_the_operator_allows_it(lab):
    connect(lab, signed_in=True, autoSwitch=True)
    wait_until(lambda: lab.settings()["selected_node"] == US)
    assert lab.settings()["runtime_node"] == node_in_use(lab) == US
    assert notice(lab) is None


@scripted_delays
def test_the_command_follows_the_operators_settings(lab):
    connect(lab, autoSwitch=True, delayReductionPercent=50)
    assert lab.ok("node-health") == {"ok": True, "node": US, "delayMs": 30, "switchedTo": US,
                                     "switchedToDisplay": US, "tested": 2, "alive": 2,
                                     "fault": None}
    assert lab.settings()["selected_node"] == node_in_use(lab) == US


@scripted_delays
def test_a_notice_is_news_once_and_ends_with_the_fault(lab):
    connect(lab)
    fault = lab.ok("node-health")["fault"]
    assert fault == notice(lab) and (fault["display"], fault["acked"]) == ("HK", False)
    assert fault["alternatives"] == [
        {"name": JP, "display": "JP", "rateText": None, "delayMs": 100},
        {"name": US, "display": US, "rateText": "2x", "delayMs": 60},
    ]
    assert node_in_use(lab) == HK

    def acknowledge(since):
        return lab.ok("ack-node-fault-notice", "--node", HK, "--since-ms", str(since))["notice"]

    assert acknowledge(fault["sinceMs"] + 1) == fault
    assert acknowledge(fault["sinceMs"]) == fault | {"acked": True}
    assert lab.ok("node-health")["fault"] == fault | {"acked": True}

    lab.engine.script(delays={HK: 70})
    assert lab.ok("node-health")["delayMs"] == 70 and notice(lab) is None


@scripted_delays
@pytest.mark.parametrize("auto_switch", [True, False])
def test_a_choice_made_during_the_check_wins(lab, auto_switch):
    connect(lab, autoSwitch=auto_switch)
    # What another process leaves behind, dated so that it falls after the check's start.
    lab.write_store("node_select_marker", {"node": JP, "at_ms": int(time.time() + 3600) * 1000})
    result = lab.ok("node-health")
    assert (result["ok"], result["switchedTo"], result["fault"]) == (False, None, None)
    assert node_in_use(lab) == HK and notice(lab) is None


@pytest.mark.scripted_engine(reason="scripts the delay tests and a failing controller")
def test_a_failing_engine_or_a_running_speed_test_is_no_fault_of_the_node(lab):
    connect(lab)
    with lab.path(lab.store("speedtest.lock")).open("a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        assert lab.ok("node-health")["tested"] == 0
    lab.engine.script(answers=[{"request": "GET /proxies", "status": 503}])
    assert lab.ok("node-health")["tested"] == 0
    assert notice(lab) is None and not lab.engine.events("delay")


def test_the_command_needs_a_login_and_an_engine(sandbox):
    assert sandbox.nimbo("node-health")["error_code"] == "luci_not_logged_in"
    sandbox.configure(session_json=SESSION)
    assert sandbox.nimbo("node-health")["error_code"] == "engine_not_running"


@scripted_delays
@pytest.mark.long
def test_the_daemon_checks_the_node_once_a_late_controller_answers(lab):
    # The start asks for a built-in's entry and for the groups, never for the list of nodes, on
    # which the controller hangs up: the proxy runs on without the node's check.
    lab.engine.script(answers=[{"request": "GET /proxies", "status": None}])
    connect(lab, signed_in=True, autoSwitch=True)
    assert lab.settings()["selected_node"] == HK
    lab.engine.script(answers=None)
    wait_until(lambda: lab.settings()["selected_node"] == US, "the check once the controller answers")
    assert node_in_use(lab) == US
