"""The firewall, proved with packets: a LAN client sends, and the test sees where they arrive."""

import fcntl
import functools
import ipaddress
import signal
import socket
import struct
import threading
import time
from socket import SOCK_DGRAM as UDP
from socket import SOCK_STREAM as TCP

import pytest

from lab import network, seed_nodes, start_daemon
from lab.waiting import PATIENCE, first_readable
from router_driver import ROUTER_DRIVER, call
from uplinks import UPLINKS, name_uplink

PORTS = {"redir_port": 17892, "tproxy_port": 17895, "dns_port": 11053}
SERVICE = 4433
FAKE_IP, FAKE_IP6 = "198.18.0.7", "fdfe:dcba:9876::7"
PRIVATE = "10.1.2.3"
# Addresses behind the router as a WAN neighbour sees them: out there, and on the router itself.
FORWARDED, FORWARDED6 = "203.0.113.5", "2001:db8:113::5"
TUN_PEER, TUN_PEER6 = "198.18.0.2", "fdfe:dcba:9876::2"
FORWARD_PORT = 8080
LINGER = 0.3  # Seconds to wait for a packet that a faulty rule would have diverted at once.

TUNSETIFF, IFF_TUN, IFF_NO_PI = 0x400454CA, 0x1, 0x1000
SO_ORIGINAL_DST, IP_RECVORIGDSTADDR, IPV6_RECVORIGDSTADDR = 80, 20, 74

# Where each run mode sends: TCP, UDP, TCP to a fake address, DNS to a public server.
DIVERSIONS = {
    "redir-host": ("redirect", "internet", "redirect", "dns"),
    "fake-ip": ("tproxy", "tproxy", "tproxy", "tproxy"),
    "tun": ("tun", "tun", "tun", "dns"),
    "fake-ip-mix": ("redirect", "tun", "redirect", "dns"),
}


def endpoint(sockaddr):
    family, = struct.unpack_from("H", sockaddr)
    address = sockaddr[4:8] if family == socket.AF_INET else sockaddr[8:24]
    return socket.inet_ntop(family, address), int.from_bytes(sockaddr[2:4], "big")


class Receivers:
    """Listens wherever a packet can end up: on the engine's ports and device, and on the internet."""

    def __init__(self, lab):
        self._lab = lab
        self._places = {}
        for any_address, loopback in ("0.0.0.0", "127.0.0.1"), ("::", "::1"):
            self._listen("redirect", lab.router, any_address, PORTS["redir_port"], TCP)
            for kind in TCP, UDP:
                self._listen("tproxy", lab.router, loopback, PORTS["tproxy_port"], kind)
                self._listen("dns", lab.router, any_address, PORTS["dns_port"], kind)
                self._listen("internet", lab.wan, any_address, SERVICE, kind)
        self.tun = lab.router.call(open, "/dev/net/tun", "r+b", buffering=0)
        fcntl.ioctl(self.tun, TUNSETIFF, struct.pack("16sH22x", b"nimbo_tun", IFF_TUN | IFF_NO_PI))
        lab.run("ip", "link", "set", "nimbo_tun", "up")

    def _listen(self, place, host, address, port, kind):
        listener = host.listen(address, port, kind, transparent=place == "tproxy")
        if listener.family == socket.AF_INET:
            listener.setsockopt(socket.SOL_IP, IP_RECVORIGDSTADDR, True)
        else:
            listener.setsockopt(socket.IPPROTO_IPV6, IPV6_RECVORIGDSTADDR, True)
        self._places[listener] = place

    def trace(self, kind, address, port=SERVICE):
        """Sends from the LAN client and says where it arrived, with its destination intact."""
        with self._send(self._lab.client, kind, address, port) as sender:
            arrival = self._next_arrival({self._port(sender)})
        assert arrival, "the packet was lost"
        _, place, destination = arrival
        # The DNS redirect rewrites the destination, even of a query that TProxy has taken first.
        assert port == 53 or destination == (address, port), place
        return place

    def trace_from_wan(self, probes):
        """Sends the probes, (kind, address, port), from the WAN host and then one through the port
        forward. Returns where that one arrived, and where each probe arrived that did."""
        if "lan" not in self._places.values():
            self._listen("lan", self._lab.client, network.CLIENT, SERVICE, TCP)
            for address in "0.0.0.0", "::":
                self._listen("router", self._lab.router, address, SERVICE, TCP)
        senders = {self._port(self._send(self._lab.wan, *probe)): probe for probe in probes}
        last = self._port(self._send(self._lab.wan, TCP, network.UPLINK, FORWARD_PORT))
        arrived, place = {}, None
        # What the router diverts gets there sooner than the last probe, which the LAN answers.
        while arrival := self._next_arrival({*senders, last}, LINGER if place else PATIENCE):
            if arrival[0] == last:
                place = arrival[1]
            else:
                arrived[senders[arrival[0]]] = arrival[1]
        return place, arrived

    @staticmethod
    def _port(sender):
        return sender.getsockname()[1]

    def _send(self, host, kind, address, port):
        sender = host.new_socket(socket.AF_INET6 if ":" in address else socket.AF_INET, kind)
        sender.setblocking(False)
        sender.connect_ex((address, port))
        if kind == UDP:
            sender.send(b"probe")
        return sender

    def _next_arrival(self, source_ports, timeout=PATIENCE):
        """Waits for a packet from one of those ports; returns its port and where it arrived, with
        its destination. After the `timeout`, nothing."""
        while True:
            ready = first_readable([*self._places, self.tun], timeout)
            if ready is None:
                return None
            place = self._places.get(ready, "tun")
            source, destination = self._read_tun() if place == "tun" else self._read(ready)
            if source in source_ports:
                return source, place, destination

    def _read(self, listener):
        if listener.type == UDP:
            _, [(_, _, original)], _, peer = listener.recvmsg(100, 100)
            return peer[1], endpoint(original)
        connection, peer = listener.accept()
        with connection:
            if self._places[listener] != "redirect":
                return peer[1], connection.getsockname()[:2]
            level = socket.SOL_IP if listener.family == socket.AF_INET else socket.IPPROTO_IPV6
            return peer[1], endpoint(connection.getsockopt(level, SO_ORIGINAL_DST, 28))

    def _read_tun(self):
        packet = self.tun.read(2000)
        address, header = (packet[16:20], 20) if packet[0] >> 4 == 4 else (packet[24:40], 40)
        source_port, port = struct.unpack_from("!HH", packet, header)
        return source_port, (str(ipaddress.ip_address(address)), port)


@pytest.fixture
def receivers(lab):
    made = Receivers(lab)
    with made.tun:
        yield made


def apply(lab, run_mode, **settings):
    lab.configure(run_mode=run_mode, **PORTS, **settings)
    return call(lab, "firewall_apply")


@pytest.mark.parametrize("ipv6", [False, True], ids=["ipv4", "dual"])
@pytest.mark.parametrize("run_mode", DIVERSIONS)
def test_traffic_is_diverted_and_given_back(lab, receivers, run_mode, ipv6):
    lab.run("nft", "add table inet foreign; add chain inet foreign kept")
    lab.run("ip", "rule", "add", "fwmark", "0x1", "table", "101", "pref", "8995")
    site = lab.web_host("www.example.com", "hello")
    before = lab.network_state()
    assert apply(lab, run_mode, ipv6_enabled=ipv6) == "ok"

    trace = receivers.trace
    for public, fake in [(network.PUBLIC, FAKE_IP), (network.PUBLIC6, FAKE_IP6)][:1 + ipv6]:
        arrivals = trace(TCP, public), trace(UDP, public), trace(TCP, fake), trace(UDP, public, 53)
        assert arrivals == DIVERSIONS[run_mode], public
    for kind in TCP, UDP:
        assert trace(kind, network.ROUTER, 53) == "dns"
        assert trace(kind, PRIVATE) == "internet"
    if not ipv6:
        with pytest.raises(OSError, match="No route to host"):
            lab.client.connect(network.PUBLIC6, SERVICE)
    # The engine's own connections, and the answers to them, are left alone.
    assert lab.router.fetch(site.url).text == "hello"

    call(lab, "firewall_teardown")
    assert lab.network_state() == before
    for public in network.PUBLIC, network.PUBLIC6:
        assert trace(TCP, public) == trace(UDP, public) == "internet"


def wan_neighbour(lab, link="eth0", uplink="wan0"):
    """Makes the WAN host one that routes through the router, by its `link` to the router's
    `uplink`: to the internet, to the router itself and to the network of the engine's device, which
    has the address that the engine gives it. fw4 is given a port forward on the uplink, and so
    accepts whatever was redirected."""
    peers = FORWARDED, FORWARDED6, TUN_PEER, TUN_PEER6, network.ROUTER, network.ROUTER6
    if link != "eth0":
        peers += network.UPLINK, network.UPLINK6
    gateways = {4: network.UPLINK, 6: network.UPLINK6 if link == "eth0" else "fe80::1"}
    lab.wan.run("ip", "-batch", "-", stdin="".join(
        f"route replace {peer} via {gateways[6 if ':' in peer else 4]} dev {link} onlink "
        "table local\n" for peer in peers))
    lab.run("ip", "-batch", "-", stdin="address add 198.18.0.1/30 dev nimbo_tun\n"
            "address add fdfe:dcba:9876::1/126 dev nimbo_tun nodad\n")
    TO_CLIENT = f"{network.CLIENT}:{SERVICE}"
    # fw4 writes no rule for a device whose name nft cannot take; this one stands for any.
    arrival = f'iifname "{uplink}"' if '"' not in uplink else 'iifname != "lan0"'
    lab.run("nft", "-f", "-", stdin=f"""
        add chain inet fw4 dstnat {{ type nat hook prerouting priority dstnat; }}
        add rule inet fw4 dstnat {arrival} tcp dport {FORWARD_PORT} dnat ip to {TO_CLIENT}
        insert rule inet fw4 input {arrival} ct status dnat accept
        insert rule inet fw4 forward {arrival} ct status dnat accept
    """)


def wan_probes(ipv6):
    """For each family: through the router, to the engine's device, DNS, the engine's ports and a
    service of the router's own."""
    families = [(FORWARDED, TUN_PEER, network.UPLINK, network.ROUTER),
                (FORWARDED6, TUN_PEER6, network.UPLINK6, network.ROUTER6)]
    for beyond, engine, wan_side, lan_side in families[:1 + ipv6]:
        for kind in TCP, UDP:
            yield from ((kind, address, SERVICE) for address in (beyond, engine))
            yield from ((kind, address, 53) for address in (beyond, wan_side, lan_side))
        yield from ((TCP, wan_side, port) for port in (SERVICE, *PORTS.values()))


@pytest.mark.parametrize("ipv6", [False, True], ids=["ipv4", "dual"])
@pytest.mark.parametrize("run_mode", DIVERSIONS)
def test_nothing_from_the_wan_side_is_diverted(lab, receivers, run_mode, ipv6):
    wan_neighbour(lab)
    assert apply(lab, run_mode, ipv6_enabled=ipv6) == "ok"

    probes = list(wan_probes(ipv6))
    assert receivers.trace_from_wan(probes) == ("lan", {})
    assert receivers.trace(TCP, network.PUBLIC) == DIVERSIONS[run_mode][0]
    assert receivers.trace(UDP, network.PUBLIC, 53) == DIVERSIONS[run_mode][3]


@pytest.mark.parametrize("run_mode", ["redir-host", "tun"])
def test_without_ubus_the_settings_name_the_wan_side(lab, receivers, run_mode):
    wan_neighbour(lab)
    with lab.intercept("ubus", "*", "echo 'Failed to connect to ubus' >&2; exit 255"):
        assert apply(lab, run_mode) == "ok"
    assert receivers.trace_from_wan(list(wan_probes(ipv6=False))) == ("lan", {})


@pytest.mark.parametrize("run_mode", DIVERSIONS)
def test_a_side_router_diverts_its_lan(lab, receivers, run_mode):
    # Its default route leaves by the LAN, to the household's own router.
    lab.run("ip", "route", "add", "default", "via", network.CLIENT, "dev", "lan0", "metric", "500")
    assert apply(lab, run_mode) == "ok"
    assert receivers.trace(TCP, network.PUBLIC) == DIVERSIONS[run_mode][0]
    assert receivers.trace(TCP, FAKE_IP) == DIVERSIONS[run_mode][2]


def turn_into_pppoe(lab):
    """The uplink turns into a PPPoE session: a device of its own."""
    lab.run("uci", "set", "network.wan.proto=pppoe")
    lab.run("uci", "commit", "network")
    return "pppoe-wan", ""


def raise_uplink(lab, device, link_settings=""):
    """A link from the router to the WAN host's `ppp0`."""
    lab.run("ip", "link", "add", device, "type", "veth", "peer", "name", "ppp0", "netns", "wan")
    lab.run("ip", "-batch", "-", stdin=f"address add fe80::1/64 dev {device} nodad\n"
            f"link set {device} up\n{link_settings}")
    lab.wan.run("ip", "link", "set", "ppp0", "up")


@pytest.mark.parametrize("new_uplink", [turn_into_pppoe, *(
    functools.partial(name_uplink, kind=kind) for kind in UPLINKS)], ids=["PPPoE", *UPLINKS])
def test_a_new_uplink_is_never_diverted(lab, receivers, new_uplink):
    wan_neighbour(lab)
    assert apply(lab, "tun", ipv6_enabled=True) == "ok"
    # A new uplink, with routes without a gateway.
    device, link_settings = new_uplink(lab)
    raise_uplink(lab, device, link_settings + f"route replace default dev {device}\n"
                 f"route replace ::/0 dev {device}\n")
    lab.wan.run("ip", "-batch", "-", stdin=
                f"route replace {FORWARDED} via {network.UPLINK} dev ppp0 onlink table local\n"
                f"route replace {FORWARDED6} via fe80::1 dev ppp0 table local\n")
    probes = [(kind, address, SERVICE)
              for address in (FORWARDED, FORWARDED6) for kind in (TCP, UDP)]
    assert receivers.trace_from_wan(probes)[1] == {}

    assert apply(lab, "tun", ipv6_enabled=True) == "ok"
    assert receivers.trace_from_wan(probes)[1] == {}


def in_vpn_zone(lab, device):
    """The usual zone of a VPN client's tunnels, which fw4 matches by the prefix before the `+`."""
    for assignment in ("firewall.vpn=zone", "firewall.vpn.name=vpn", "firewall.vpn.masq=1"):
        lab.run("uci", "set", assignment)
    lab.run("uci", "add_list", f"firewall.vpn.device={device}")
    lab.run("uci", "commit", "firewall")
    return "tun1"


def in_wan_zone(lab, device):
    for assignment in ("network.wan2=interface", f"network.wan2.device={device}",
                       "network.wan2.proto=dhcp"):
        lab.run("uci", "set", assignment)
    lab.run("uci", "add_list", "firewall.@zone[1].network=wan2")
    lab.run("uci", "commit")
    return device


# Names that Linux gives a link and nft either takes quoted, takes as a wildcard, or cannot take.
@pytest.mark.parametrize("zone, device", [(in_vpn_zone, "tun+"), (in_wan_zone, 'wan"1'),
                                          (in_wan_zone, "wän1"), (in_wan_zone, "网口1")],
                         ids=["wildcard", "quote", "Latin", "Chinese"])
@pytest.mark.parametrize("run_mode", ["redir-host", "fake-ip", "tun"])
def test_an_uplink_of_any_name_is_never_diverted(lab, receivers, run_mode, zone, device):
    link = zone(lab, device)
    raise_uplink(lab, link)
    wan_neighbour(lab, link="ppp0", uplink=link)
    assert apply(lab, run_mode, ipv6_enabled=True) == "ok"

    assert receivers.trace_from_wan(list(wan_probes(ipv6=True))) == ("lan", {})
    assert receivers.trace(TCP, network.PUBLIC) == DIVERSIONS[run_mode][0]


def test_an_operators_rule_in_fw4_is_kept(lab, receivers):
    # Our rules' comments are whole words of ours; this one only holds such a word.
    lab.run("nft", 'insert rule inet fw4 input iifname "lan0" accept comment "guest openwrt_tun_input"')
    before = lab.network_state()
    assert apply(lab, "tun") == "ok"
    assert "guest openwrt_tun_input" in lab.run("nft", "list", "chain", "inet", "fw4", "input").stdout
    call(lab, "firewall_teardown")
    assert lab.network_state() == before


def test_answers_from_the_tun_device_pass_fw4(lab, receivers):
    assert apply(lab, "tun") == "ok"
    for host, address in (lab.client, network.CLIENT), (lab.router, network.ROUTER):
        listener = host.listen(address, SERVICE, UDP)
        addresses = socket.inet_aton(network.PUBLIC) + socket.inet_aton(address)
        header = struct.pack("!BBHIBB", 0x45, 0, 30, 0, 64, socket.IPPROTO_UDP)
        checksum = -sum(struct.unpack("!9H", header + addresses)) % 0xFFFF
        udp = struct.pack("!4H", SERVICE, SERVICE, 10, 0) + b"hi"
        receivers.tun.write(header + checksum.to_bytes(2, "big") + addresses + udp)
        assert listener.recvfrom(10) == (b"hi", (network.PUBLIC, SERVICE))


def test_each_apply_replaces_the_last(lab, receivers):
    before = lab.network_state()
    assert apply(lab, "tun", ipv6_enabled=True) == "ok"
    once = lab.network_state()
    assert apply(lab, "tun") == "ok"
    assert lab.network_state() == once

    assert apply(lab, "fake-ip-tun").startswith("不支持的 run_mode: fake-ip-tun（")
    assert lab.network_state() == once
    # The table and fw4's rules are replaced in one transaction, which the kernel takes or refuses.
    with lab.intercept("nft", "-f -", "echo denied >&2; exit 2"):
        assert apply(lab, "fake-ip") == "nft -f 加载失败: denied"
    assert lab.network_state() == once

    assert apply(lab, "tun", lan_enabled=False) == "ok"
    assert call(lab, "firewall_table_exists") == "true"
    empty_table = ["table inet openwrt {", "}"]
    assert lab.network_state() == before | {"ruleset": before["ruleset"] + empty_table}
    call(lab, "firewall_teardown")
    assert call(lab, "firewall_table_exists") == "false"


@pytest.mark.parametrize("run_mode, program, arguments, error", [
    ("fake-ip", "nft", "-f -", "nft -f 加载失败: denied"),
    ("fake-ip", "ip", "-6 rule add *",
     "ip rule add fwmark 0x7003 table 100 pref 8996 致命失败: denied"),
    ("fake-ip", "ip", "route replace *",
     "ip route replace local 0.0.0.0/0 dev lo table 100 致命失败: denied"),
    ("tun", "ip", "route replace *", "ip route replace default dev nimbo_tun 失败: denied"),
    ("tun", "nft", "list table inet fw4",
     "系统无 inet fw4 表（需 OpenWrt 22.03+ fw4），TUN 模式无法放行"),
    ("tun", "nft", "-f -", "nft -f 加载失败: denied"),  # With fw4's rules in the same load.
])
def test_an_apply_that_fails_or_is_killed_can_be_undone(lab, receivers, run_mode, program,
                                                        arguments, error):
    before = lab.network_state()
    with lab.intercept(program, arguments, "echo denied >&2; exit 2"):
        assert apply(lab, run_mode, ipv6_enabled=True) == error
    call(lab, "firewall_teardown")
    assert lab.network_state() == before

    with lab.intercept(program, arguments, "kill -KILL $PPID; exit"):
        assert lab.start(ROUTER_DRIVER, "firewall_apply").wait() == -signal.SIGKILL
    call(lab, "firewall_teardown")
    assert lab.network_state() == before
    assert receivers.trace(TCP, network.PUBLIC) == "internet"


def test_a_kernel_without_ipv6_is_no_failure_but_a_missing_nft_is(sandbox):
    with sandbox.intercept("ip", "-6 *", "echo 'Address family not supported' >&2; exit 2"):
        assert apply(sandbox, "fake-ip", ipv6_enabled=True) == "ok"
    # The routing goes in first, so `ip` is found.
    sandbox.run("sh", "-c", 'mkdir /run/tools && ln -s "$(command -v ip)" /run/tools/ip')
    assert call(sandbox, "firewall_apply", env={"PATH": "/run/tools"}).startswith("spawn nft 失败: ")


class Stream:
    """A LAN client that sends UDP every 2 ms from a port that the engine's own sockets never have,
    and the packets that reach the internet from that port. They go to the provider's network,
    which the main table reaches by a route of its own: only our routing sends them into the
    engine, not the engine's, which leaves to the main table all but its default route."""

    PAUSE = 0.002
    PORT = 4000  # Below the range from which the engine's ports come.

    def __init__(self, lab):
        self._lab = lab
        lab.wan.run("nft", "-f", "-", stdin=f"""table inet arrivals {{
            chain prerouting {{
                type filter hook prerouting priority raw;
                udp sport {self.PORT} udp dport {SERVICE} counter
            }}
        }}""")
        self._sender = lab.client.new_socket(socket.AF_INET, UDP)
        self._sender.bind((network.CLIENT, self.PORT))
        self._ending = threading.Event()
        self._thread = threading.Thread(target=self._send)
        self.sent = 0

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *failure):
        self._ending.set()
        self._thread.join()

    def leaked(self):
        listing = self._lab.wan.run("nft", "list", "table", "inet", "arrivals").stdout
        return int(listing.partition("packets ")[2].split()[0])

    def _send(self):
        while not self._ending.wait(self.PAUSE):
            self._sender.sendto(b"probe", (network.PROVIDER, SERVICE))
            self.sent += 1


def test_no_marked_packet_leaves_by_the_main_table_while_tun_is_reapplied(lab):
    seed_nodes(lab, run_mode="tun")
    for assignment in "network.wanb=interface", "network.wanb.device=wan1":
        lab.run("uci", "set", assignment)
    lab.run("uci", "add_list", "firewall.@zone[1].network=wanb")
    lab.run("uci", "commit")
    start_daemon(lab)

    with Stream(lab) as stream:
        until = time.monotonic() + 8
        while time.monotonic() < until:
            assert lab.ok("firewall-reapply") == {"active": True}
            # An uplink that comes and goes: the daemon re-applies for each change.
            lab.run("ip", "link", "add", "wan1", "type", "veth", "peer", "name", "eth1")
            assert lab.ok("firewall-reapply") == {"active": True}
            lab.run("ip", "link", "delete", "wan1")
    leaked = stream.leaked()
    assert leaked == 0 < stream.sent, f"{leaked} of {stream.sent} left directly"
