"""`groups`, and `current-ip`."""

import json

import pytest
from lab import Response, seed_nodes, start_daemon
from lab.panels import Node
from lab.proxy import stored_nodes
from operator_site import publish_settings


def test_without_an_engine_there_are_no_groups(sandbox):
    assert sandbox.ok("groups") == {"groups": [], "running": False}


def test_groups_come_with_delays_sources_and_badges(lab):
    publish_settings(lab, lab.panel(), extraSubscriptions={
        "enabled": True, "sources": [{"id": "x", "name": "Extra", "url": "https://x.example.com/"}]})
    nodes = stored_nodes([Node("HK", "hk.example.net"), Node("US 0.5x", "us.example.net")])
    nodes[1]["subscription_id"] = "x"
    seed_nodes(lab, nodes_json=nodes, selected_node="US 0.5x",
               node_delays=json.dumps([["HK", 35], ["US 0.5x", None], ["HK", 200]]))
    start_daemon(lab)

    data = lab.ok("groups")
    assert (data["source"], data["mainGroup"]) == ("live", "PROXY")
    groups = {group["name"]: group for group in data["groups"]}
    main = groups["PROXY"]
    assert (main["now"], main["labelKey"]) == ("US 0.5x", "group_label_main")
    assert main["manuallySelectable"] and {"HK", "US 0.5x"} <= set(main["all"])
    assert "PROXY" in groups["GLOBAL"]["groupMembers"]
    assert "HK" not in groups["GLOBAL"]["groupMembers"]
    assert {name: label["text"] for name, label in data["latency"].items()} == {
        "HK": "200 ms", "US 0.5x": "timeout"}
    assert data["nodeSources"] == {"US 0.5x": {"id": "x", "name": "Extra"}}
    assert data["nodeMeta"]["US 0.5x"]["rate_tier"] == -1


def test_only_an_address_is_taken_for_the_public_address(sandbox):
    sandbox.web_host("ip-api.com", json.dumps({"query": "Try later."}))
    sandbox.web_host("ifconfig.co", Response(json.dumps({"ip": "203.0.113.1"}), 403))
    trace = sandbox.web_host("www.cloudflare.com", "ip=see example.com\n")
    sandbox.web_host("api.ipify.org", "Rate limited.")
    last = sandbox.web_host("icanhazip.com", "2001:db8::1\n")
    assert sandbox.ok("current-ip") == {"ip": "2001:db8::1", "country_code": "", "country": "",
                                        "via_proxy": False, "source": "icanhazip"}
    last.refuse()
    assert sandbox.nimbo("current-ip")["error_code"] == "luci_ip_detect_failed"
    trace.answer = "h=x\r\nip=203.0.113.7\r\nloc=DE\r\n"
    assert sandbox.ok("current-ip")["country_code"] == "DE"


@pytest.mark.scripted_engine(reason="reads which host the stand-in carried")
def test_the_public_address_is_asked_through_a_running_proxy(lab, daemon):
    lab.web_host("ip-api.com", json.dumps({"query": "203.0.113.7", "country": "德国"}))
    data = lab.ok("current-ip", env={"no_proxy": "*"})
    assert (data["ip"], data["country"], data["via_proxy"]) == ("203.0.113.7", "德国", True)
    assert lab.engine.events("connection")[-1]["host"] == "ip-api.com"
