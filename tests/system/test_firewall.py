"""The firewall, proved with packets: a LAN client sends, and the test sees where they arrive."""

import fcntl
import ipaddress
import select
import signal
import socket
import struct
from socket import SOCK_DGRAM as UDP
from socket import SOCK_STREAM as TCP

import pytest

from lab import network
from lab.waiting import PATIENCE
from router_driver import ROUTER_DRIVER, call

PORTS = {"redir_port": 17892, "tproxy_port": 17895, "dns_port": 11053}
SERVICE = 4433
FAKE_IP, FAKE_IP6 = "198.18.0.7", "fdfe:dcba:9876::7"
PRIVATE = "10.1.2.3"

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
        with self._lab.client.new_socket(socket.AF_INET6 if ":" in address else socket.AF_INET,
                                         kind) as sender:
            sender.setblocking(False)
            sender.connect_ex((address, port))
            if kind == UDP:
                sender.send(b"probe")
            place, destination = self._next_arrival(sender.getsockname()[1])
        # The DNS redirect rewrites the destination, even of a query that TProxy has taken first.
        assert port == 53 or destination == (address, port), place
        return place

    def _next_arrival(self, source_port):
        while True:
            ready, _, _ = select.select([*self._places, self.tun], [], [], PATIENCE)
            assert ready, "the packet was lost"
            place = self._places.get(ready[0], "tun")
            source, destination = self._read_tun() if place == "tun" else self._read(ready[0])
            if source == source_port:
                return place, destination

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
    ("tun", "nft", "insert *srcnat", "fw4 放行规则失败: denied"),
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
    assert call(sandbox, "firewall_apply", env={"PATH": "/nowhere"}).startswith("spawn nft 失败: ")
