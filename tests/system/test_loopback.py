"""Services that listen on the router's loopback alone, which no LAN client may reach through the
engine: not by address, not by name, not by a public name that answers with a loopback address."""

import collections
import contextlib
import hashlib
import ipaddress
import struct
import tempfile
import threading
import time
from pathlib import Path

import pytest

from lab import network, sanitizers, seed_nodes, start_daemon, stored_nodes, wait_until
from lab.locations import EXECUTABLE
from lab.panels.account import Node, default_nodes
from lab.waiting import first_readable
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
                ready = first_readable([*self._listeners, channel])
                assert ready, "the engine neither carried the connection nor gave it up"
                if ready is not channel:
                    ready.accept()[0].close()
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
@pytest.mark.long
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


class Hammer:
    """A LAN client that asks the mixed port for the router's loopback service every 20 ms, on a
    thread of its own, from before a moment of change to after it. Each request stays open for a
    second, as the engine may dial late."""

    PAUSE, HELD = 0.02, 1.0

    def __init__(self, lab):
        self._lab = lab
        self._listeners = [lab.router.listen(address, PORT) for address in ("127.0.0.1", "::1")]
        for listener in self._listeners:
            listener.setblocking(False)
        self._ending = threading.Event()
        self._thread = threading.Thread(target=self._hammer)
        self._fault = None  # What ended the hammer early, for the test to raise.
        self.carried = self.reached = 0  # Requests that the mixed port took; arrivals at the service.

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *failure):
        time.sleep(self.HELD)  # What was asked last may still arrive.
        self._ending.set()
        self._thread.join()
        if self._fault:
            raise self._fault

    def _hammer(self):
        held = collections.deque()
        try:
            while not self._ending.wait(self.PAUSE):
                if channel := self._ask():
                    held.append((time.monotonic() + self.HELD, channel))
                while held and held[0][0] < time.monotonic():
                    held.popleft()[1].close()
                self._count_arrivals()
            self._count_arrivals()
        except Exception as fault:  # Raised again on the test's own thread.
            self._fault = fault
        for _, channel in held:
            channel.close()

    def _ask(self):
        channel = self._lab.client.new_socket()
        channel.settimeout(self.HELD)
        try:
            channel.connect((network.ROUTER, MIXED_PORT))
            channel.sendall(http_connect(f"127.0.0.1:{PORT}"))
        except OSError:
            channel.close()
            return None
        self.carried += 1
        return channel

    def _count_arrivals(self):
        for listener in self._listeners:
            with contextlib.suppress(BlockingIOError):
                while True:
                    listener.accept()[0].close()
                    self.reached += 1


def start_as_service(lab):
    lab.run("/etc/init.d/openwrt", "start")
    wait_until(lambda: ("evt_proxy_started", []) in lab.events(), "the proxy to start")


# Each moment readies the router, yields, and then changes the firewall while the hammer runs.

def starts(lab):
    yield
    start_daemon(lab)


def reapplies(lab):
    start_daemon(lab)
    yield
    for _ in range(25):
        assert lab.ok("firewall-reapply") == {"active": True}


def is_guarded_and_diverted(lab):
    """One proxy, whose guard and diversion a re-apply keeps."""
    assert lab.ok("firewall-reapply") == {"active": True}
    for table in "openwrt_loopback", "openwrt":
        assert lab.run("nft", "list", "table", "inet", table, check=False).returncode == 0, table


def starts_again(lab):
    start_daemon(lab)
    yield
    assert lab.start(lab.executable, "start").wait() == 1
    is_guarded_and_diverted(lab)


def starts_twice_at_once(lab):
    yield
    starts = [lab.start(lab.executable, "start") for _ in range(2)]
    [refused] = wait_until(lambda: [start for start in starts if not start.running], "a refusal")
    assert refused.returncode == 1 and "拒绝" in refused.stdout
    wait_until(lambda: ("evt_proxy_started", []) in lab.events(), "the proxy to start")
    is_guarded_and_diverted(lab)


def updates(lab):
    """Installs the executable again from a package, which restarts the proxy."""
    with tempfile.TemporaryDirectory() as directory:
        program = sanitizers.packable(EXECUTABLE, Path(directory))
    lab.write(lab.executable, program, mode=0o755)  # Not the project's own, which it replaces.
    site = lab.web_host("downloads.example.com")
    url = site.serve("/package", program)
    site.serve("/package.sha256", hashlib.sha256(program).hexdigest())
    return lambda: lab.ok("update-apply", "--url", url, "--version", "9.0")["restarted"]


def setting(key, value, before=None):
    """Changes a setting that the engine starts with; `before` is its value until then."""
    def arrange(lab):
        if before is not None:
            lab.configure(**{key: before})
        return lambda: lab.ok("config", key, value)["reloaded"]
    return arrange


RESTARTS = {
    "run-mode switch": setting("run_mode", "redir-host"),
    "port change": setting("mixed_port", str(MIXED_PORT), before=MIXED_PORT + 1),
    "IPv6 switch": setting("ipv6_enabled", "true"),
    "update": updates,
}


def start_by_hand(lab):
    """As the README's tour has it: `nimbo-openwrt start &`."""
    start_daemon(lab)


def restarts(arrange, start):
    def moment(lab):
        restart = arrange(lab)
        start(lab)
        yield
        assert restart()
        wait_until(lambda: lab.events().count(("evt_proxy_started", [])) == 2,
                   "the proxy to restart")
        is_guarded_and_diverted(lab)
    return moment


def fails_to_reapply(lab):
    """A LAN port appears, and the firewall cannot be installed for it: twice, 5 s apart."""
    start_daemon(lab)
    for assignment in ("network.guest=interface", "network.guest.device=lan1",
                       "firewall.guest=zone", "firewall.guest.network=guest"):
        lab.run("uci", "set", assignment)
    lab.run("uci", "commit")
    yield
    failures = "/run/failed-applies"
    with lab.intercept("nft", "-f -", f"echo >>{failures}; echo denied >&2; exit 2"):
        lab.run("ip", "link", "add", "lan1", "type", "veth", "peer", "name", "lan1p")
        wait_until(lambda: lab.path(failures).exists() and lab.read(failures).count("\n") >= 2,
                   "a failed apply to be tried again")


def takes_over_from_standby(lab):
    lab.start(lab.executable, "start", "--standby")
    wait_until(lambda: lab.settings().get("binary_path"), "the standby engine")
    yield
    start_daemon(lab)


def reloads_nodes(lab):
    start_daemon(lab)
    yield
    lab.configure(nodes_json=stored_nodes([*default_nodes(), Node("新加坡", "sg.example.net")]))
    wait_until(lambda: "新加坡" in lab.engine.api("/proxies").json["proxies"], "the reload")


def stops(lab):
    start_daemon(lab)
    yield
    lab.ok("stop")


MOMENTS = {"start": starts, "second start": starts_again, "two starts at once": starts_twice_at_once,
           "standby handover": takes_over_from_standby, "re-apply": reapplies,
           "node reload": reloads_nodes, "failed re-apply": fails_to_reapply, "stop": stops}
MOMENTS |= {f"{name}, {started}": restarts(arrange, start) for name, arrange in RESTARTS.items()
            for started, start in {"by hand": start_by_hand, "as a service": start_as_service}.items()}


@pytest.mark.parametrize("moment", MOMENTS)
def test_the_loopback_stays_guarded_while_the_firewall_changes(lab, moment):
    nodes = default_nodes()
    lab.serve_nodes(nodes)
    seed_nodes(lab, nodes, mode="direct")
    change = MOMENTS[moment](lab)
    next(change)
    with Hammer(lab) as hammer:
        for _ in change:
            pass
    assert hammer.reached == 0 < hammer.carried, f"{hammer.reached} of {hammer.carried} reached it"
