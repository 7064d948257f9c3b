"""One core steers an engine through its life; after each step the two must agree."""

import json
import socket
import subprocess

import pytest

from lab import Response, driver, encrypt, network, store_name, stored_nodes, wait_until
from lab.panels import Node
from lab.proxy import socks_udp
from lab.waiting import PATIENCE

KEY = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="
WIREGUARD = {"private_key": KEY, "peer_public_key": KEY, "local_address": ["172.16.0.2/32"]}


class Core:
    def __init__(self, lab):
        lab.path("").mkdir(exist_ok=True)
        self._process = lab.router.popen([driver("control_driver"), lab.data_dir], text=True,
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def finish(self):
        """Ends the core as at the end of its input. The driver fails when a sanitizer reports."""
        self._process.stdin.close()
        assert self._process.wait(PATIENCE) == 0

    def do(self, verb, argument=""):
        """Takes a step that must succeed, and returns the core's view."""
        text = argument if isinstance(argument, str) else json.dumps(argument)
        print(verb, text, file=self._process.stdin, flush=True)
        view = json.loads(self._process.stdout.readline())
        assert view.pop("outcome") == "ok"
        return view


def nodes(*names):
    return stored_nodes([Node(name, "node.example.net") for name in names])


def carrier(lab):
    """The node that carries a new connection."""
    earlier = len(lab.engine.events("connection"))
    with lab.router.connect("127.0.0.1", 7890) as channel:
        channel.sendall(b"CONNECT site.example.com:80 HTTP/1.1\r\n\r\n")
        wait_until(lambda: len(lab.engine.events("connection")) > earlier)
    return lab.engine.events("connection")[-1]["node"]


@pytest.mark.scripted_engine(reason="reads which node the stand-in carried each step through")
def test_the_engine_agrees_with_the_core_after_each_step(sandbox):
    sandbox.web_host("site.example.com", "hello")
    core = Core(sandbox)
    steps = [
        # The step; the core's node and mode; the node that carries traffic.
        (("start", nodes("A", "B", "C")), None, "rule", "A"),
        (("select", "B"), "B", "rule", "B"),
        (("mode", "direct"), "B", "direct", "DIRECT"),
        (("mode", "global"), "B", "global", "B"),
        (("nodes", nodes("D", "B")), "B", "global", "B"),
        (("restart",), "B", "global", "B"),
        (("mode", "rule"), "B", "rule", "B"),
        (("nodes", nodes("E", "D")), None, "rule", "E"),
    ]
    for step, node, mode, carried_by in steps:
        assert core.do(*step) == {"running": True, "node": node, "mode": mode}, step
        assert sandbox.engine.api("/proxies/PROXY").json["now"] == (node or carried_by), step
        assert sandbox.engine.api("/configs").json["mode"] == mode, step
        assert carrier(sandbox) == carried_by, step

    assert not core.do("stop")["running"]
    assert not sandbox.router.port_open(7890) and not sandbox.router.port_open(9090)
    core.finish()


@pytest.mark.scripted_engine(reason="reads the keys of each reload, which only the stand-in keeps")
def test_a_start_renews_both_warp_accounts_and_keeps_the_old_ones_when_it_cannot(sandbox):
    service = sandbox.web_host("api.cloudflareclient.com", {"token": "t", "config": {
        "client_id": "AQID", "interface": {"addresses": {}}, "peers": [{"public_key": KEY}]}})
    stored = {"type": "warp", "server": "198.51.100.1", "port": 2408, "private_key": KEY,
              "peer_public_key": KEY, "local_address": ["172.16.0.2/32"]}
    core = Core(sandbox)
    sandbox.write(store_name(sandbox.data_dir, "custom_exits"), encrypt(json.dumps(
        {"list": [stored], "selected": 0, "enabled": True, "warp_mode": "warp_in_warp"})))

    def keys():
        return {proxy["private-key"] for proxy in sandbox.engine.config()["proxies"]
                if proxy["type"] == "wireguard"}

    core.do("start", nodes("A"))
    renewed = keys()
    assert len(service.requests) == len(renewed - {KEY}) == 2

    service.answer = Response(status=429)
    core.do("restart")
    assert KEY in keys() and len(keys() & renewed) == 1

    core.do("nodes", nodes("B"))
    assert len(service.requests) == 5  # A reload asks for the second account alone.
    core.finish()



def udp_route(lab, host, port):
    """How the engine routes a datagram sent through the mixed port's SOCKS5 UDP ASSOCIATE."""
    earlier = len(lab.engine.events("connection"))
    header = b"\x00\x00\x00\x03" + bytes([len(host)]) + host.encode() + port.to_bytes(2, "big")
    with socks_udp(lab.router) as channel:
        channel.send(header + b"ping")
        wait_until(lambda: len(lab.engine.events("connection")) > earlier)
    (event,) = lab.engine.events("connection")[earlier:]
    return event["network"], event["node"], event["rule"], event["carried"]


@pytest.mark.scripted_engine(reason="reads how the stand-in routed each datagram")
@pytest.mark.parametrize("kind", ["http", "socks5", "wireguard"])
def test_a_custom_exit_carries_the_udp_that_the_rules_send_it_or_none_goes(lab, kind):
    echo = lab.wan.listen(network.PUBLIC, 5000, socket.SOCK_DGRAM)
    echo.settimeout(PATIENCE)
    lab.engine.script(hosts={"api.ipify.org": network.PUBLIC, "udp.example.com": network.PUBLIC})
    lab.write(store_name(lab.data_dir, "custom_exits"), encrypt(json.dumps({
        "list": [{"type": kind, "server": "exit.example.net", "port": 1080,
                  **(WIREGUARD if kind == "wireguard" else {})}],
        "selected": 0, "enabled": True})))
    core = Core(lab)
    core.do("start", nodes("A"))
    assert carrier(lab) == "CUSTOM-EXIT-NODE"

    routes = [udp_route(lab, host, 5000) for host in ("api.ipify.org", "udp.example.com")]
    if kind == "http":  # It cannot carry UDP, and none may go around it.
        assert routes == [
            ("udp", "REJECT", "AND,((NETWORK,udp),(DOMAIN-SUFFIX,ipify.org)),REJECT", False),
            ("udp", "REJECT", "NETWORK,udp,REJECT", False)]
    else:
        assert routes == [("udp", "CUSTOM-EXIT-NODE", "DOMAIN-SUFFIX,ipify.org,CUSTOM-EXIT", True),
                          ("udp", "CUSTOM-EXIT-NODE", "MATCH,CUSTOM-EXIT", True)]
        assert [echo.recv(100) for _ in routes] == [b"ping", b"ping"]
    core.finish()
