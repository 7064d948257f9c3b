"""Every protocol that the product writes for the engine carries the LAN's traffic, end to end.

The provider's panel lists one node; the product reads it from the subscription, writes the
engine's document, and the engine on the router speaks the node's protocol to a real server of it
on the internet, which carries the LAN client's request on to a web host, and a datagram on to a
UDP service. Protocols that mihomo has no server for (ShadowsocksR, WireGuard) are not here.
"""

import base64
import contextlib
import socket
import threading

import pytest

from lab import Response, start_daemon
from lab.engine.document import read_document
from lab.engine_view import CONFIG_COPY
from lab.network import UPLINK
from lab.panels import Node, clash_document, link_document
from lab.protocols import (AnyTls, Hysteria2, Shadowsocks, Transport, Trojan, Tuic, Vless,
                           Vmess)
from lab.proxy import route_of_newest_connection
from operator_site import log_in, publish_settings

# A 2022 cipher's password is a key of the cipher's length.
KEY_16, KEY_32 = (base64.b64encode(bytes(range(size))).decode() for size in (16, 32))

PROTOCOLS = [
    (Shadowsocks("aes-128-gcm"), {}),
    (Shadowsocks("chacha20-ietf-poly1305"), {}),
    (Shadowsocks("2022-blake3-aes-128-gcm"), {"password": KEY_16}),
    (Shadowsocks("2022-blake3-chacha20-poly1305"), {"password": KEY_32}),
    (Vmess(), {}),
    (Vmess(Transport("ws", "/stream")), {}),
    (Vless(), {}),
    (Vless(Transport("ws", "/stream")), {}),
    (Trojan(), {}),
    (Trojan(Transport("grpc", "carrier")), {}),
    (Tuic(), {}),
    (Hysteria2(), {}),
    (AnyTls(), {}),
]
DOCUMENTS = {"links": link_document, "clash": clash_document}
PAGE = "www.example.com"
SERVER = "hk.example.net"
ECHO = "203.0.113.80"


@pytest.fixture(autouse=True)
def real_engine(lab_options):
    if not lab_options["engine"]:
        pytest.skip("the stand-in engine speaks no proxy protocol: run with --engine=PATH")


@pytest.fixture
def echo(lab):
    """A UDP service on the internet that answers a datagram with the address that sent it."""
    service = lab.wan.listen(ECHO, 5000, socket.SOCK_DGRAM)

    def answer():
        with contextlib.suppress(OSError):  # Closed with the lab.
            while True:
                _, peer = service.recvfrom(100)
                service.sendto(peer[0].encode(), peer)

    threading.Thread(target=answer, daemon=True).start()
    return service.getsockname()


@pytest.mark.parametrize("document", DOCUMENTS)
@pytest.mark.parametrize("protocol, fields", PROTOCOLS, ids=[str(row[0]) for row in PROTOCOLS])
def test_a_lan_client_reaches_the_internet_through_a_real_server_of_the_nodes_protocol(
        lab, echo, protocol, fields, document):
    node = Node(f"节点 {protocol}", SERVER, port=8443, protocol=protocol, **fields)
    lab.serve_nodes([node])
    lab.web_host("www.gstatic.com", Response(status=204))  # Where a node's health is probed.
    page = lab.web_host(PAGE, lambda request: [route_of_newest_connection(lab), request.peer])
    panel = lab.panel()
    panel.nodes, panel.document = [node], DOCUMENTS[document]([node])
    publish_settings(lab, panel)
    assert log_in(lab, panel)["ok"]
    lab.ok("select", node.name)
    lab.ok("config", "run_mode", "fake-ip")  # Which diverts UDP too.
    start_daemon(lab)

    written = {proxy["name"]: proxy for proxy in read_document(lab.read(CONFIG_COPY))["proxies"]}
    assert written[node.name]["type"] == protocol.kind
    # The router's engine chose the node, and what the client sent came from the internet, where
    # the node's server is, not from the router.
    route, peer = lab.client.fetch(page.http_url).json
    assert route == node.name and peer != UPLINK
    with lab.client.connect(*echo, socket.SOCK_DGRAM) as channel:
        channel.send(b"ping")
        assert channel.recv(100).decode() not in {UPLINK, ""}
    assert route_of_newest_connection(lab) == node.name
    assert not panel.refused
