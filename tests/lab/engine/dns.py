"""The engine's DNS server. It asks no one: names come from the script and from /etc/hosts."""

import ipaddress
import re
import struct
import threading

from .sockets import receive

FAMILIES = {1: 4, 28: 6}  # Record type: IP version.
NO_SUCH_NAME = 3


class Dns:
    def __init__(self, engine):
        self._engine = engine
        self._lock = threading.Lock()
        self._fake_addresses = {}
        self._hosts = {}  # Every address handed out, with the name it was asked for.

    def resolve(self, host):
        """The real addresses of a host."""
        script = self._engine.script
        for hosts in script.get("hosts", {}), self._engine.routing.config.section("hosts"):
            if found := hosts.get(host):
                return [found] if isinstance(found, str) else found
        with open("/etc/hosts", encoding="utf-8") as file:
            rows = [line.partition("#")[0].split() for line in file]
        fallback = script.get("default_address")
        return [row[0] for row in rows if host in row[1:]] or ([fallback] if fallback else [])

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


def _record(kind, data):
    return struct.pack("!HHHIH", 0xC00C, kind, 1, 1, len(data)) + data


def _wildcard(pattern):
    """`*` is one label, a leading `+.` any number of them."""
    text = re.escape(pattern.lower()).replace(r"\*", "[^.]+")
    return re.compile(text.replace(r"\+\.", r"(.+\.)?", 1))
