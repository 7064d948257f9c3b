"""Whatever the engine refuses beside good nodes is left out, one thing at a time, at a start as at
a reload, and the event log says what.

With the pinned engine the odd inputs are refused for what they are; the stand-in, which takes
them, is told to refuse them as the pinned engine words it.
"""

import json

import pytest

from lab import seed_nodes, start_daemon, wait_until
from lab.engine.document import read_document
from lab.engine_view import CONFIG_COPY
from lab.panels import Node
from lab.proxy import stored_nodes

LEFT_OUT = "evt_config_left_out"
ODD_SERVER = "198.51.100.99"


def odd_node(name, cipher):
    """A Shadowsocks node whose cipher the pinned engine does not know."""
    return {"id": name, "name": name, "server": ODD_SERVER, "port": 8388,
            "protocol": {"type": "shadowsocks", "method": cipher, "password": "pw"}}


def refuse_the_second_proxy(lab, real_engine):
    """Makes the stand-in refuse each document with an odd node in the place behind the good one."""
    if not real_engine:
        lab.engine.script(refuse=ODD_SERVER, refusal=f"proxy 1: ss {ODD_SERVER}:8388 cipher: rc4 "
                                                     "initialize error: unknown method: rc4")


def left_out(lab):
    return [params for key, params in lab.events() if key == LEFT_OUT]


def proxies(lab):
    return lab.engine.api("/proxies").json["proxies"]


def started_config(lab, real_engine):
    """What the engine was started with."""
    return read_document(lab.read(CONFIG_COPY)) if real_engine else lab.engine.config()


@pytest.fixture
def real_engine(request):
    return bool(request.config.getoption("engine"))


def test_a_start_and_a_reload_leave_out_each_odd_node_and_run_the_rest(lab, real_engine):
    good, later = Node("good", "good.example.net"), Node("later", "later.example.net")
    odd = [odd_node("odd-a", "rc4"), odd_node("odd-b", "salsa20")]
    refuse_the_second_proxy(lab, real_engine)
    seed_nodes(lab, [good])
    lab.configure(nodes_json=stored_nodes([good]) + odd)
    start_daemon(lab)
    assert good.name in proxies(lab)
    assert not {"odd-a", "odd-b"} & proxies(lab).keys()
    assert [what for what, _ in left_out(lab)] == ["节点「odd-a」", "节点「odd-b」"]
    assert all("unknown method" in reason for _, reason in left_out(lab))
    if not real_engine:
        # Each document that the engine refused was started once, not once for each retry.
        assert len(lab.engine.events("refused")) == 2 and len(lab.engine.events("start")) == 3

    lab.configure(nodes_json=stored_nodes([later]) + [odd_node("odd-c", "rc4")])
    wait_until(lambda: later.name in proxies(lab), "a reload with the good node")
    assert "odd-c" not in proxies(lab)
    assert left_out(lab)[-1][0] == "节点「odd-c」"
    if not real_engine:
        assert len(lab.engine.events("start")) == 3


@pytest.mark.scripted_engine
def test_a_refusal_that_names_nothing_drops_one_layer_at_a_time_and_keeps_the_nodes(lab):
    dns = {"enabled": True, "servers": [{"address": "192.0.2.53"}]}
    lab.engine.script(refuse="192.0.2.53", refusal="invalid domain")
    seed_nodes(lab, dns_config_json=dns)
    start_daemon(lab)
    assert left_out(lab) == [["自定义 DNS 设置", "invalid domain"]]
    assert "192.0.2.53" not in json.dumps(lab.engine.config()["dns"])
    assert len(lab.engine.events("refused")) == 1


@pytest.mark.scripted_engine
def test_the_proxy_stays_down_when_nothing_that_may_go_helps(lab):
    lab.engine.script(refuse="PROXY", refusal="something odd")
    seed_nodes(lab)
    daemon = lab.start(lab.executable, "start")
    wait_until(lambda: not daemon.running, "the start to fail")
    texts = [text["text"] for text in lab.engine.events("refused")]
    assert len(texts) == len(set(texts)) == 1 + len(left_out(lab))


def test_an_odd_rule_and_an_odd_dns_server_are_left_out_and_the_rest_runs(lab, real_engine):
    if not real_engine:
        pytest.skip("the stand-in takes both")
    site = lab.web_host("rules.example.com")
    rules = ["DOMAIN-REGEX,(?P<n>a),DIRECT", "DOMAIN,kept.example,DIRECT"]
    url = site.serve("/clash", {"rules": rules})
    lab.ok("remote-rule", "add", f"--url={url}")
    dns = {"enabled": True, "servers": [{"address": "tls://1.1.1.1:abc"}]}
    seed_nodes(lab, dns_config_json=dns)
    start_daemon(lab)
    assert [what for what, _ in left_out(lab)] == ["规则「DOMAIN-REGEX,(?P<n>a),DIRECT」",
                                                    "自定义 DNS 设置"]
    assert "DOMAIN,kept.example,DIRECT" in started_config(lab, real_engine)["rules"]
