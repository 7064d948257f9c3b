"""Services that listen on the router's loopback alone, which no LAN client may reach through the
engine: not by address, not by name, not by a public name that answers with a loopback address."""

import contextlib
import ipaddress
import select
import struct

import pytest

from lab import network, seed_nodes, start_daemon, wait_until
from lab.panels.account import Node, default_nodes
from lab.waiting import PATIENCE
from operator_site import publish_settings

# Inside the sniffer's HTTP ports, so that a Host header can name the destination too.
PORT = 8118
MIXED_PORT = 7890
PRE_PROXY_PORT = 2091
REBOUND = "rebound.example.com"  # A public name whose owner answers with the router's loopback.
SITE = "198.51.100.200"  # By address, which a real engine in the lab can reach.


def http_connect(target):
    return f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n\r\n".encode()


def http_get(url, host):
    return f"GET {url} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode()


def socks5(address):
    """A SOCKS5 CONNECT to `address` at PORT, which is a name unless it reads as an address."""
    try:
        parsed = ipaddress.ip_address(address)
        destination = (b"\x01" if parsed.version == 4 else b"\x04") + parsed.packed
    except ValueError:
        destination = b"\x03" + bytes([len(address)]) + address.encode()
    return b"\x05\x01\x00" + b"\x05\x01\x00" + destination + struct.pack("!H", PORT)


# What a LAN client may ask of the engine's mixed port.
MIXED_PORT_ROADS = {
    "CONNECT 127.0.0.1": http_connect(f"127.0.0.1:{PORT}"),
    "CONNECT 127.1.2.3": http_connect(f"127.1.2.3:{PORT}"),
    "CONNECT [::1]": http_connect(f"[::1]:{PORT}"),
    "CONNECT [::ffff:127.0.0.1]": http_connect(f"[::ffff:127.0.0.1]:{PORT}"),
    "CONNECT localhost": http_connect(f"localhost:{PORT}"),
    "CONNECT LOCALHOST.": http_connect(f"LOCALHOST.:{PORT}"),
    "CONNECT rebound": http_connect(f"{REBOUND}:{PORT}"),
    "GET http://127.0.0.1": http_get(f"http://127.0.0.1:{PORT}/", f"127.0.0.1:{PORT}"),
    "GET http://localhost": http_get(f"http://localhost:{PORT}/", f"localhost:{PORT}"),
    "GET http://rebound": http_get(f"http://{REBOUND}:{PORT}/", f"{REBOUND}:{PORT}"),
    "SOCKS5 127.0.0.1": socks5("127.0.0.1"),
    "SOCKS5 ::1": socks5("::1"),
    "SOCKS5 localhost": socks5("localhost"),
    "SOCKS5 rebound": socks5(REBOUND),
}


class LoopbackService:
    """Listens on 127.0.0.1, 127.1.2.3 and ::1 of the router, and tells whether anyone came."""

    def __init__(self, lab):
        self._listeners = [lab.router.listen(address, PORT)
                           for address in ("127.0.0.1", "127.1.2.3", "::1")]

    def reached_by(self, channel, first_bytes):
        """Whether the router's service is reached before the engine gives the client up."""
        with channel:
            channel.sendall(first_bytes)
            while True:
                ready, _, _ = select.select([*self._listeners, channel], [], [], PATIENCE)
                assert ready, "the engine neither carried the connection nor gave it up"
                if ready[0] is not channel:
                    ready[0].accept()[0].close()
                    return True
                with contextlib.suppress(ConnectionResetError):
                    if channel.recv(4096):
                        continue
                return False


def transparent_roads(lab):
    """A rebound name as a LAN client's browser meets it: the router's DNS answers, and the client
    connects there; or the client connects anywhere and the Host header names the destination."""
    rebound = f"GET / HTTP/1.1\r\nHost: {REBOUND}:{PORT}\r\n\r\n".encode()
    roads = {f"rebound answer {address}": (address, rebound)
             for address in lab.client.resolve(REBOUND)}
    roads["rebound Host header"] = (network.PUBLIC, rebound)
    return roads


def reaches_the_service(lab, service, address, first_bytes):
    try:
        channel = lab.client.connect(address, PORT if address != network.ROUTER else MIXED_PORT)
    except ConnectionRefusedError:
        return False  # The client's own loopback, say.
    return service.reached_by(channel, first_bytes)


@pytest.mark.parametrize("mode", ["rule", "global", "direct"])
@pytest.mark.parametrize("run_mode", ["redir-host", "fake-ip", "tun", "fake-ip-mix"])
def test_no_lan_road_leads_to_the_routers_loopback(lab, run_mode, mode):
    lab.dns.add_name(REBOUND, "127.0.0.1")
    service = LoopbackService(lab)
    nodes = default_nodes()
    lab.serve_nodes(nodes)
    seed_nodes(lab, nodes, run_mode=run_mode, mode=mode)
    start_daemon(lab)

    roads = {name: (network.ROUTER, ask) for name, ask in MIXED_PORT_ROADS.items()}
    roads |= transparent_roads(lab)
    reached = [name for name, (address, ask) in roads.items()
               if reaches_the_service(lab, service, address, ask)]
    assert not reached, ", ".join(reached)


def test_a_standby_engine_serves_the_router_alone(lab):
    service = LoopbackService(lab)
    seed_nodes(lab, mode="direct")
    lab.start(lab.executable, "start", "--standby")
    ask = MIXED_PORT_ROADS["CONNECT 127.0.0.1"]

    def carries_the_router():
        with contextlib.suppress(ConnectionRefusedError):
            return service.reached_by(lab.router.connect("127.0.0.1", MIXED_PORT), ask)

    # The router's own connections go where they like: that shows the engine ready.
    wait_until(carries_the_router, "the standby engine")

    # No firewall guards the loopback while nothing is diverted: no LAN client may come in at all.
    reached = [name for name, ask in MIXED_PORT_ROADS.items()
               if reaches_the_service(lab, service, network.ROUTER, ask)]
    assert not reached, ", ".join(reached)


def answer_through(channel, requests):
    """All that comes back to `requests`, however the connection ends."""
    answer = b""
    with channel:
        channel.sendall(requests)
        with contextlib.suppress(ConnectionResetError):
            while data := channel.recv(4096):
                answer += data
    return answer


def test_the_pre_proxy_listener_answers_the_router_alone(lab):
    front = Node("front", "front.example.net")
    publish_settings(lab, preProxy={"enabled": True, "nodes": [
        {"name": front.name, "type": "trojan", "server": front.server, "port": front.port,
         "password": front.password}]})
    seed_nodes(lab, mode="direct")
    start_daemon(lab)
    ask = http_get(f"http://{SITE}/", SITE)

    assert answer_through(lab.router.connect("127.0.0.1", PRE_PROXY_PORT), ask).startswith(b"HTTP/")
    tunnel = answer_through(lab.client.connect(network.ROUTER, MIXED_PORT),
                            http_connect(f"127.0.0.1:{PRE_PROXY_PORT}") + ask)
    # The engine says yes to CONNECT before it dials; nothing may answer from the far side.
    assert tunnel.partition(b"\r\n\r\n")[2] == b""
