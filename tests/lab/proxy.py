"""The product's daemon, as a test starts it."""

import contextlib
import socket

from .network import CLIENT
from .panels.account import default_nodes
from .waiting import wait_until

DIRECTLY = "directly"


def stored_nodes(nodes):
    """Trojan `Node`s in the form of the settings' `nodes_json`."""
    assert all(str(node.protocol) == "trojan" for node in nodes), "only Trojan nodes are stored so"
    return [{"id": str(number), "name": node.name, "server": node.server, "port": node.port,
             "protocol": {"type": "trojan", "password": node.password}}
            for number, node in enumerate(nodes)]


def wardens(lab):
    """The processes that give the network back for a daemon that was killed, while they do."""
    found = []
    for pid in lab.processes():
        with contextlib.suppress(OSError):
            if lab.path(f"/proc/{pid}/comm").read_text().strip() == "nimbo-warden":
                found.append(pid)
    return found


def seed_nodes(lab, nodes=None, **settings):
    """Stores nodes, by default a panel's three, and selects the first: no login is needed."""
    nodes = nodes or default_nodes()
    lab.configure(**{"nodes_json": stored_nodes(nodes), "selected_node": nodes[0].name, **settings})


def start_daemon(lab, env=None):
    """Runs `start`, and returns its `Process` once the proxy is up."""

    def starts():
        return lab.events().count(("evt_proxy_started", []))

    def is_up():
        assert daemon.running, str(daemon)
        return starts() > earlier and lab.path("query.sock").exists()

    earlier = starts()
    daemon = lab.start(lab.executable, "start", env=env)
    wait_until(is_up, "the proxy to start")
    return daemon


def route_of_newest_connection(lab):
    """The node through which the engine carries the LAN client's newest connection, or DIRECTLY.

    A web host that answers with this tells the client how it came.
    """
    if not lab.router.port_open(9090):
        return DIRECTLY
    carried = [each for each in lab.engine.api("/connections").json["connections"] or []
               if each["metadata"]["sourceIP"] == CLIENT]
    return sorted(carried, key=lambda each: each["start"])[-1]["chains"][0] if carried else DIRECTLY


@contextlib.contextmanager
def socks_udp(host, port=7890):
    """A SOCKS5 UDP association at a mixed port of `host`: a datagram socket bound for its relay."""
    with host.connect("127.0.0.1", port) as control:
        control.sendall(b"\x05\x01\x00")
        assert control.recv(2) == b"\x05\x00"
        control.sendall(b"\x05\x03\x00\x01" + bytes(6))
        reply = control.recv(10)
        relay = socket.inet_ntoa(reply[4:8]), int.from_bytes(reply[8:10], "big")
        with host.connect(*relay, socket.SOCK_DGRAM) as channel:
            yield channel
