"""`test` and `test-single`, and the choice of a node to start with."""

import json

import pytest
from lab import seed_nodes, start_daemon, wait_until
from lab.panels import Node
from operator_site import publish_settings

scripted_delays = pytest.mark.scripted_engine(reason="scripts each node's delay or failure")

ODD = "JP/1 #+%"
NODES = [Node(name, "node.example.net") for name in ("HK", ODD, "US", "SG")]
DELAYS = {"HK": 200, ODD: 100, "US": "timeout", "SG": ["fail", 40]}


def stored_delays(lab):
    return json.loads(lab.settings()["node_delays"])


@scripted_delays
@pytest.mark.parametrize("proxy_up", [True, False])
def test_every_node_is_measured_reduced_and_stored(lab, proxy_up):
    publish_settings(lab, lab.panel(), delayTest={"delayReductionPercent": 10})
    seed_nodes(lab, NODES)
    lab.engine.script(delays=DELAYS)
    if proxy_up:
        start_daemon(lab)
    before = lab.network_state()

    expected = [["HK", 180], [ODD, 90], ["US", None], ["SG", 36]]
    assert lab.ok("test")["delays"] == expected
    assert stored_delays(lab) == expected
    assert lab.network_state() == before
    wait_until(lambda: lab.router.port_open(9090) == proxy_up, "only a standby engine to end")


def test_refusals(sandbox):
    def refusal(*command):
        return sandbox.nimbo(*command)["error_code"]

    assert refusal("test") == "luci_no_nodes_refresh_first"
    seed_nodes(sandbox, NODES)
    assert refusal("test-single", "hk") == "luci_node_not_found"
    publish_settings(sandbox, sandbox.panel(),
                     delayTest={"enabled": False, "singleNodeEnabled": False})
    assert refusal("test") == "luci_speedtest_disabled"
    assert refusal("test-single", "HK") == "luci_single_test_disabled"


def test_without_any_engine_the_test_fails(sandbox):
    seed_nodes(sandbox, NODES)
    sandbox.path("/usr/bin/mihomo").unlink()
    assert sandbox.nimbo("test")["error_code"] == "engine_binary_missing"


def test_a_broken_node_list_stays_out_of_the_log(sandbox):
    sandbox.configure(nodes_json=[{"name": "HK", "protocol": {"password": "5ecret"}}])
    answer = sandbox.nimbo("test", env={"NIMBO_LOG_PLAINTEXT": "1"})
    assert answer["error_code"] == "internal_serialize_failed"
    log = "".join(path.read_text() for path in sandbox.path("logs").iterdir())
    assert "nodes_json 解析失败" in log and "5ecret" not in log


@scripted_delays
def test_single_tests_side_by_side_keep_all_results(lab):
    seed_nodes(lab, NODES, node_delays=json.dumps([["US", 5], ["SG", 7]]))
    start_daemon(lab)
    lab.engine.script(delays=DELAYS, wait_delays=True)
    calls = [lab.start(lab.executable, "test-single", name) for name in ("HK", ODD, "SG")]
    assert [call.wait() for call in calls] == [0, 0, 0]

    answer = json.loads(calls[0].stdout)["data"]
    assert (answer["ms"], answer["text"], answer["tone"]) == (200, "200 ms", "slow")
    delays = stored_delays(lab)
    assert delays[:2] == [["US", 5], ["SG", 40]] and dict(delays[2:]) == {"HK": 200, ODD: 100}


@scripted_delays
@pytest.mark.parametrize("measurable, expected", [(True, ODD), (False, "HK")])
def test_a_first_start_takes_the_fastest_node_or_else_the_first_real_one(lab, measurable, expected):
    seed_nodes(lab, [Node("剩余流量", "127.0.0.1", 0), *NODES[:3]], selected_node=None)
    lab.engine.script(delays=DELAYS)
    if measurable:  # Before its start, the daemon can only measure with a bundled engine.
        lab.write("engines/mihomo", '#!/bin/sh\nexec /usr/bin/mihomo "$@"\n', mode=0o755)
    start_daemon(lab)
    assert lab.settings()["runtime_node"] == expected
