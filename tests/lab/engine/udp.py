"""UDP that TProxy or the TUN device hands over. Each client and destination is a session, routed
once as the real engine routes UDP, and carried, as TCP is, by a socket of the engine's own."""

import contextlib
import ipaddress
import socket
import struct
import threading

from .relay import Flow
from .sockets import bound_socket, in_background, plain_address

IP_TRANSPARENT, IPV6_TRANSPARENT = 19, 75
IP_RECVORIGDSTADDR, IPV6_RECVORIGDSTADDR = 20, 74
IDLE_S = 30


class UdpSessions:
    def __init__(self, engine):
        self._engine = engine
        self._lock = threading.Lock()
        self._sessions = {}  # (client, destination): the socket towards the destination.

    def send(self, inbound, client, destination, payload, answerer):
        """Carries a client's datagram. For a new session `answerer()` makes what gives the
        client what comes back: an object with `send(data)` and `close()`."""
        key = client, destination
        with self._lock:
            if key not in self._sessions:
                self._sessions[key] = self._open(inbound, client, destination, answerer)
            server = self._sessions[key]
        with contextlib.suppress(OSError):
            if server:
                server.send(payload)

    def _open(self, inbound, client, destination, answerer):
        engine = self._engine
        try:
            host, address = engine.dns.destination(str(ipaddress.ip_address(destination[0])))
        except ValueError:
            host, address = destination[0], ""  # A name, from a SOCKS client.
        flow = Flow(inbound, None, host, address, destination[1], client)
        flow.network = "udp"
        rule, chain = engine.routing.route(flow)
        carried = engine.routing.carries_traffic(chain[0]) and not chain[0].startswith("REJECT")
        engine.relay.note(flow, rule, chain, carried)
        if not carried:
            return None
        target = address or next(iter(engine.dns.resolve(host)), "")
        server = socket.socket(socket.AF_INET6 if ":" in target else socket.AF_INET,
                               socket.SOCK_DGRAM)
        try:
            if engine.tun and not target.startswith("127."):
                engine.tun.bypass(server)
            server.connect((target, destination[1]))
        except OSError:
            server.close()
            return None
        in_background(self._answer, server, (client, destination), answerer())
        return server

    def _answer(self, server, key, client):
        server.settimeout(IDLE_S)
        with server, contextlib.suppress(OSError):
            while True:
                client.send(server.recv(65535))
        client.close()
        with self._lock:
            self._sessions.pop(key, None)


class TproxyUdpListener:
    """Reads where each datagram was bound for, and answers from that address."""

    def __init__(self, sessions, host, port):
        self._sessions = sessions
        self._socket = bound_socket(host, port, socket.SOCK_DGRAM, transparent=True)
        self._socket.setsockopt(socket.IPPROTO_IP, IP_RECVORIGDSTADDR, 1)
        if self._socket.family == socket.AF_INET6:
            self._socket.setsockopt(socket.IPPROTO_IPV6, IPV6_RECVORIGDSTADDR, 1)
        in_background(self._serve)

    def close(self):
        with contextlib.suppress(OSError):
            self._socket.shutdown(socket.SHUT_RDWR)
        self._socket.close()

    def _serve(self):
        while self._socket.fileno() >= 0:
            with contextlib.suppress(OSError, ValueError):
                payload, ancillary, _, sender = self._socket.recvmsg(65535, 256)
                client = plain_address(sender[0]), sender[1]
                destination = _original_destination(ancillary)
                answerer = lambda: _ForeignSender(destination, client)  # noqa: E731
                self._sessions.send("TProxy", client, destination, payload, answerer)


def _original_destination(ancillary):
    for level, kind, data in ancillary:
        if (level, kind) == (socket.IPPROTO_IP, IP_RECVORIGDSTADDR):
            port, packed = struct.unpack_from("!2xH4s", data)
            return str(ipaddress.ip_address(packed)), port
        if (level, kind) == (socket.IPPROTO_IPV6, IPV6_RECVORIGDSTADDR):
            port, packed = struct.unpack_from("!2xH4x16s", data)
            return str(ipaddress.ip_address(packed)), port
    raise ValueError("no original destination")


class _ForeignSender:
    """Sends to the client from an address that is not the router's own."""

    def __init__(self, source, client):
        family = socket.AF_INET6 if ":" in source[0] else socket.AF_INET
        self._socket = socket.socket(family, socket.SOCK_DGRAM)
        self._socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if family == socket.AF_INET6:
            self._socket.setsockopt(socket.IPPROTO_IPV6, IPV6_TRANSPARENT, 1)
        else:
            self._socket.setsockopt(socket.IPPROTO_IP, IP_TRANSPARENT, 1)
        self._socket.bind(source)
        self._client = client

    def send(self, data):
        self._socket.sendto(data, self._client)

    def close(self):
        self._socket.close()
