"""`select`: the engine, the stores and the answer must agree, also after a rollback."""

import pytest
from lab import Response, seed_nodes, start_daemon, stored_nodes, wait_until
from lab.panels import Node
from lab.query import query

HK, JP, US = "🇭🇰 HK", "JP/1 #2", "US"


@pytest.fixture
def proxy(lab):
    lab.web_host("www.gstatic.com", Response(status=204))
    nodes = [Node(name, f"node{number}.example.net") for number, name in enumerate([HK, JP, US])]
    lab.serve_nodes(nodes)
    seed_nodes(lab, nodes)
    return start_daemon(lab)


def choice(lab):
    """The node that the engine uses, which must be the one stored and the one listed."""
    node, settings = lab.engine.api("/proxies/PROXY").json["now"], lab.settings()
    listed = next(group["now"] for group in lab.ok("groups")["groups"] if group["name"] == "PROXY")
    assert settings["selected_node"] == settings["runtime_node"] == listed == node
    return node


def test_without_a_daemon_a_known_node_is_only_stored(sandbox):
    seed_nodes(sandbox, [Node(HK, "a.example.net"), Node(US, "b.example.net")])
    assert sandbox.nimbo("select", "us")["error_code"] == "luci_node_not_found"
    assert sandbox.ok("select", US) == {"node": US, "hot_switched": False, "unreachable": False}
    assert (sandbox.settings()["selected_node"], sandbox.settings()["runtime_node"]) == (US, None)


def test_a_choice_takes_effect_at_once_and_outlasts_a_reload_and_a_restart(lab, proxy):
    assert lab.ok("select", JP) == {"node": JP, "hot_switched": True, "unreachable": False}
    assert choice(lab) == JP

    assert lab.ok("select", US, "--group", "PROXY") == {"group": "PROXY", "node": US, "main": True,
                                                        "hot_switched": True}
    assert lab.events()[-1] == ("evt_node_switched", ["group_label_main", US])
    assert not lab.ok("select", HK, "--group", "GLOBAL")["main"]
    assert choice(lab) == US

    seed_nodes(lab, [Node(name, "node0.example.net") for name in ["new", HK, US]], selected_node=US)
    wait_until(lambda: "new" in lab.engine.api("/proxies/PROXY").json["all"])
    wait_until(lambda: lab.engine.api("/proxies/PROXY").json["now"] == US)

    proxy.stop()
    start_daemon(lab)
    assert choice(lab) == US


@pytest.mark.scripted_engine(reason="makes one node's delay test fail on cue")
def test_an_unreachable_node_gives_way_unless_the_engine_cannot_go_back(lab, proxy):
    lab.engine.script(delays={JP: "fail"})
    assert lab.ok("select", JP) == {"node": HK, "requested": JP, "rolled_back_to": HK,
                                    "hot_switched": True, "unreachable": True}
    assert choice(lab) == HK

    lab.configure(selected_node="gone")
    assert lab.ok("select", JP) == {"node": JP, "hot_switched": True, "unreachable": True}
    assert choice(lab) == JP


def test_a_stored_choice_that_the_document_left_out_gives_way_to_the_first_node_kept(lab):
    lab.web_host("www.gstatic.com", Response(status=204))
    nodes = [Node(name, f"node{number}.example.net") for number, name in enumerate([HK, JP, US])]
    stored = stored_nodes(nodes)
    stored[0]["tls"] = {"enabled": True, "certificate_pin": "not-a-digest"}  # Left out so.
    lab.configure(nodes_json=stored, selected_node=HK)
    start_daemon(lab)

    assert HK not in lab.engine.api("/proxies/PROXY").json["all"]
    assert choice(lab) == JP
    assert lab.ok("status")["node"] == query(lab, "status")["data"]["node"] == JP
    assert ("evt_start_node_left_out", [HK, JP]) in lab.events()


def test_a_name_with_outer_spaces_is_the_same_in_the_document(lab):
    lab.web_host("www.gstatic.com", Response(status=204))
    nodes = [Node(" q ", "node0.example.net"), Node(US, "node1.example.net")]
    lab.serve_nodes(nodes)
    seed_nodes(lab, nodes, selected_node=US)
    start_daemon(lab)

    assert " q " in lab.engine.api("/proxies/PROXY").json["all"]
    assert lab.ok("select", " q ") == {"node": " q ", "hot_switched": True, "unreachable": False}
    assert choice(lab) == " q "
