"""A new node list reaches a running engine by a reload: the engine's whole answer decides what
the next document leaves out."""

import pytest

from lab import seed_nodes, start_daemon, wait_until
from lab.panels import Node
from lab.proxy import stored_nodes

ODD_SERVER = "198.51.100.99"
GOOD, LATER = Node("good", "good.example.net"), Node("later", "later.example.net")


def odd_node(name):
    """A node that passes the generator's screens, on the server that the stand-in refuses."""
    return {"id": name, "name": name, "server": ODD_SERVER, "port": 8388,
            "protocol": {"type": "shadowsocks", "method": "aes-128-gcm", "password": "pw"}}


def events(lab, key):
    return [params for found, params in lab.events() if found == key]


def proxies(lab):
    return lab.engine.api("/proxies").json["proxies"]


def reloads(lab):
    return [event["text"] for event in lab.engine.events("refused") if event["reload"]]


@pytest.mark.scripted_engine(reason="refuses the odd node at a reload, at length")
def test_a_long_reason_leaves_out_what_it_names_as_a_short_one_does(lab):
    seed_nodes(lab, [GOOD])
    start_daemon(lab)
    # The engine quotes what it could not read, and a value may be long.
    lab.engine.script(refuse=ODD_SERVER, refusal=f"proxy 1: ss {ODD_SERVER}:8388 cipher: "
                                                 f"{'x' * 600} initialize error: unknown method")
    lab.configure(nodes_json=stored_nodes([LATER]) + [odd_node("odd")])
    wait_until(lambda: LATER.name in proxies(lab), "a reload with the good node")
    assert "odd" not in proxies(lab)
    assert [what for what, _ in events(lab, "evt_config_left_out")] == ["节点「odd」"]
    assert len(reloads(lab)) == 1
