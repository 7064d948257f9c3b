"""The engine's DNS server. Names come from the script, the hosts, and the first plain name server
of the configuration (or of /etc/resolv.conf) that answers."""

import contextlib
import ipaddress
import re
import socket
import struct
import threading

from .sockets import receive

FAMILIES = {1: 4, 28: 6}  # Record type: IP version.
NO_SUCH_NAME = 3
UPSTREAM_TIMEOUT_S = 1


class Dns:
    def __init__(self, engine):
        self._engine = engine
        self._lock = threading.Lock()
        self._fake_addresses = {}
        self._hosts = {}  # Every address handed out, with the name it was asked for.

    def resolve(self, host):
        """The real addresses of a host."""
        script = self._engine.script
        if found := script.get("hosts", {}).get(host):
            return [found] if isinstance(found, str) else found
        fallback = script.get("default_address")
        return self._hosts_file(host) or self._ask_upstream(host) or ([fallback] if fallback else [])

    def _hosts_file(self, host):
        """The addresses that the configuration's `hosts` or /etc/hosts give the host."""
        config = self._engine.routing.config
        dns = config.section("dns")
        if dns.get("use-hosts") is not False and (found := config.section("hosts").get(host)):
            return [found] if isinstance(found, str) else found
        if dns.get("use-system-hosts") is False:
            return []
        with open("/etc/hosts", encoding="utf-8") as file:
            rows = [line.partition("#")[0].split() for line in file]
        return [row[0] for row in rows if host in row[1:]]

    def _ask_upstream(self, host):
        dns = self._engine.routing.config.section("dns")
        listed = [*(dns.get("default-nameserver") or []), *(dns.get("nameserver") or [])]
        for server in [*filter(None, map(_plain_server, listed)), *_system_servers()]:
            with contextlib.suppress(OSError, IndexError, struct.error):
                with socket.socket(socket.AF_INET6 if ":" in server[0] else socket.AF_INET,
                                   socket.SOCK_DGRAM) as channel:
                    if self._engine.tun and not server[0].startswith("127."):
                        self._engine.tun.bypass(channel)
                    channel.settimeout(UPSTREAM_TIMEOUT_S)
                    channel.connect(server)
                    asked = question(host)
                    channel.send(asked)
                    answers = records(channel.recv(65535), len(asked))
                    return [socket.inet_ntoa(data) for kind, data in answers if kind == 1]
        return []

    def destination(self, address):
        """The host behind an address that a client dialled, and the address unless it is fake."""
        host = self._hosts.get(address, "")
        return host, "" if self._fake_addresses.get(host) == address else address

    def serve_tcp(self, connection):
        while True:
            (length,) = struct.unpack("!H", receive(connection, 2))
            reply = self.answer(receive(connection, length)) or b""
            connection.sendall(struct.pack("!H", len(reply)) + reply)

    def answer(self, query):
        try:
            host, kind, question = _question(query)
        except (IndexError, struct.error):
            return None
        known = self._addresses(host)
        addresses = [a for a in map(ipaddress.ip_address, known) if a.version == FAMILIES.get(kind)]
        self._hosts.update({str(address): host for address in addresses})
        self._engine.journal.record("dns", host=host, type=kind, answers=list(map(str, addresses)))
        flags = 0x8180 if known else 0x8180 | NO_SUCH_NAME
        header = query[:2] + struct.pack("!5H", flags, 1, len(addresses), 0, 0)
        return header + question + b"".join(_record(kind, a.packed) for a in addresses)

    def _addresses(self, host):
        dns = self._engine.routing.config.section("dns")
        filtered = any(_wildcard(p).fullmatch(host) for p in dns.get("fake-ip-filter") or [])
        if dns.get("enhanced-mode") != "fake-ip" or filtered:
            return self.resolve(host)
        if known := self._hosts_file(host):
            return known  # As in the real engine, a name that the hosts know gets no fake address.
        pool = ipaddress.ip_network(dns.get("fake-ip-range", "198.18.0.1/16"), strict=False)
        with self._lock:
            # The first addresses of the range belong to the TUN device.
            return [self._fake_addresses.setdefault(host, str(pool[4 + len(self._fake_addresses)]))]


def _question(query):
    labels, at = [], 12
    while length := query[at]:
        labels.append(query[at + 1 : at + 1 + length].decode("latin-1"))
        at += 1 + length
    kind, _ = struct.unpack_from("!HH", query, at + 1)
    return ".".join(labels).lower(), kind, query[12 : at + 5]


def question(name, kind=1):
    """A query for one record type of a name, as it goes on the wire."""
    labels = b"".join(bytes([len(label)]) + label.encode() for label in name.split("."))
    return struct.pack("!6H", 1, 0x0100, 1, 0, 0, 0) + labels + struct.pack("!BHH", 0, kind, 1)


def records(reply, question_length):
    """The (type, data) of each answer in a reply to a query of this length."""
    found, at = [], question_length
    for _ in range(struct.unpack_from("!H", reply, 6)[0]):
        while 0 < reply[at] < 0xC0:
            at += 1 + reply[at]
        at += 2 if reply[at] else 1
        kind, _, _, size = struct.unpack_from("!HHIH", reply, at)
        at += 10 + size
        found.append((kind, reply[at - size : at]))
    return found


def _plain_server(text):
    """(address, port) of a server asked over plain UDP, or None."""
    found = re.fullmatch(r"(?:udp://)?\[?([0-9a-fA-F.:]+?)\]?(?::([0-9]+))?", str(text))
    with contextlib.suppress(ValueError, TypeError):
        return str(ipaddress.ip_address(found[1])), int(found[2] or 53)
    return None


def _system_servers():
    with contextlib.suppress(OSError):
        with open("/etc/resolv.conf", encoding="utf-8") as file:
            return [(words[1], 53) for words in map(str.split, file) if words[:1] == ["nameserver"]]
    return []


def _record(kind, data):
    return struct.pack("!HHHIH", 0xC00C, kind, 1, 1, len(data)) + data


def _wildcard(pattern):
    """`*` is one label, a leading `+.` any number of them."""
    text = re.escape(pattern.lower()).replace(r"\*", "[^.]+")
    return re.compile(text.replace(r"\+\.", r"(.+\.)?", 1))
