"""The TUN device, its routes, and IPv4 TCP and DNS through it.

The kernel does the TCP: each packet is readdressed to a listener on the device's own address and
written back, and the listener's packets are readdressed to look like the destination's.
"""

import contextlib
import fcntl
import functools
import os
import select
import socket
import struct
import subprocess
import threading

from .sockets import TcpListener

TUNSETIFF = 0x400454CA
IFF_TUN_NO_PI = 0x1001
NETWORK, OWN_ADDRESS, PEER_ADDRESS = "198.18.0.0/30", "198.18.0.1", "198.18.0.2"
OWN, PEER = socket.inet_aton(OWN_ADDRESS), socket.inet_aton(PEER_ADDRESS)
TABLE = 2022
CHECKSUM_OFFSETS = {socket.IPPROTO_TCP: 16, socket.IPPROTO_UDP: 6}


class Tun:
    def __init__(self, engine, settings, egress):
        self._engine = engine
        self._egress = egress or _default_interface()
        self._sessions = {}  # (client, destination): the port that stands for them.
        self._endpoints = {}  # The reverse.
        name = settings.get("device", "Meta")
        self._rules = _auto_route_rules(name) if settings.get("auto-route") else []
        self._device = os.open("/dev/net/tun", os.O_RDWR)
        try:
            request = struct.pack("16sH22x", name.encode(), IFF_TUN_NO_PI)
            fcntl.ioctl(self._device, TUNSETIFF, request)
            _ip(
                f"address add {OWN_ADDRESS}/30 dev {name}",
                f"link set {name} up",
                f"route replace default dev {name} table {TABLE}",
                *(f"rule add {rule}" for rule in self._rules),
            )
            self._listener = TcpListener(OWN_ADDRESS, 0, self._serve)
        except OSError:
            os.close(self._device)
            raise
        self._stop = os.eventfd(0)
        self._reader = threading.Thread(target=self._read_packets, daemon=True)
        self._reader.start()

    def close(self):
        _ip(*(f"rule del {rule}" for rule in self._rules))
        os.eventfd_write(self._stop, 1)
        self._reader.join()
        self._listener.close()
        os.close(self._device)
        os.close(self._stop)

    def bypass(self, sock):
        """Keeps one of the engine's own connections out of the device."""
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, self._egress.encode())

    def _serve(self, client):
        source, destination = self._endpoints[client.getpeername()[1]]
        source, destination = [(socket.inet_ntoa(a), port) for a, port in (source, destination)]
        self._engine.relay.carry(self._engine.inbounds.flow("Tun", client, *destination, source))

    def _read_packets(self):
        while self._stop not in select.select([self._device, self._stop], [], [])[0]:
            try:
                packet = os.read(self._device, 65535)
            except OSError:
                return  # Someone deleted the link.
            if packet[0] >> 4 == 4 and (reply := self._readdress(packet)):
                with contextlib.suppress(OSError):
                    os.write(self._device, reply)

    def _readdress(self, packet):
        protocol, segment = packet[9], packet[(packet[0] & 15) * 4 :]
        source_port, destination_port = struct.unpack_from("!HH", segment)
        source, destination = (packet[12:16], source_port), (packet[16:20], destination_port)
        if protocol == socket.IPPROTO_UDP and destination_port == 53:
            answer = self._engine.dns.answer(segment[8:]) or b""
            datagram = struct.pack("!4xH2x", 8 + len(answer)) + answer
            return _packet(protocol, destination, source, datagram)
        if protocol == socket.IPPROTO_UDP:
            client, target = [(socket.inet_ntoa(a), port) for a, port in (source, destination)]
            answerer = functools.partial(_PacketSender, self._device, destination, source)
            self._engine.udp.send("Tun", client, target, segment[8:], answerer)
            return None
        if protocol != socket.IPPROTO_TCP:
            return None
        if source == (OWN, self._listener.port):
            client, server = self._endpoints[destination_port]
            return _packet(protocol, server, client, segment)
        port = self._sessions.setdefault((source, destination), 10000 + len(self._sessions))
        self._endpoints[port] = source, destination
        return _packet(protocol, (PEER, port), (OWN, self._listener.port), segment)


class _PacketSender:
    """Answers a UDP client through the device, from the address that it sent to."""

    def __init__(self, device, source, destination):
        self._device, self._source, self._destination = device, source, destination

    def send(self, data):
        datagram = struct.pack("!4xH2x", 8 + len(data)) + data
        os.write(self._device, _packet(socket.IPPROTO_UDP, self._source, self._destination, datagram))

    def close(self):
        pass


def _auto_route_rules(device):
    return [
        f"priority 9000 to {NETWORK} lookup {TABLE}",
        "priority 9001 lookup main suppress_prefixlength 0",
        f"priority 9001 iif {device} lookup main",
        f"priority 9002 not iif lo lookup {TABLE}",
        f"priority 9002 from 0.0.0.0/32 iif lo lookup {TABLE}",
        f"priority 9002 from {NETWORK} iif lo lookup {TABLE}",
    ]


def _ip(*commands):
    """Goes on after an error: a killed engine leaves its rules behind."""
    script = "".join(f"{command}\n" for command in commands).encode()
    subprocess.run(["/sbin/ip", "-force", "-batch", "-"], input=script, capture_output=True)


def _default_interface():
    with open("/proc/net/route", encoding="ascii") as table:
        rows = [line.split() for line in table]
    return next((row[0] for row in rows if row[1] == row[7] == "00000000"), "")


def _packet(protocol, source, destination, segment):
    addresses, at = source[0] + destination[0], CHECKSUM_OFFSETS[protocol]
    segment = bytearray(struct.pack("!HH", source[1], destination[1]) + segment[4:])
    segment[at : at + 2] = bytes(2)
    pseudo_header = addresses + struct.pack("!HH", protocol, len(segment))
    segment[at : at + 2] = _checksum(pseudo_header + segment)
    header = struct.pack("!BxH2xHBB", 0x45, 20 + len(segment), 0x4000, 64, protocol)
    return header + _checksum(header + addresses) + addresses + segment


def _checksum(data):
    # A sum of 16-bit words with end-around carry is the whole number modulo 0xFFFF.
    total = int.from_bytes(data + bytes(len(data) % 2), "big") % 0xFFFF
    return struct.pack("!H", 0xFFFF - total if total else 0)
