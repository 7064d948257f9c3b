"""Carries TCP connections. No proxy protocol is spoken: every node dials the destination itself."""

import contextlib
import os
import socket
import threading

from .output import timestamp
from .sockets import hang_up, in_background, plain_address

DIAL_TIMEOUT_S = 5


class Flow:
    """One client connection. `host` or `address` may be empty, not both."""

    network = "tcp"

    def __init__(self, inbound, client, host, address, port, source=None):
        self.inbound = inbound
        self.client = client
        self.host = host.lower()
        self.address = address
        self.port = port
        source, self.source_port = source or client.getpeername()[:2]
        self.source = plain_address(source)


class Relay:
    def __init__(self, engine):
        self._engine = engine
        self._lock = threading.Lock()
        self._open = {}  # Flow: its entry in the controller's list.
        self._totals = {"upload": 0, "download": 0}

    def carry(self, flow, first_bytes=b"", proxy=None):
        """Relays until both sides are done; False at once when the connection is refused."""
        routing = self._engine.routing
        rule, chain = (None, routing.chain(proxy)) if proxy else routing.route(flow)
        server = self._dial(flow) if routing.carries_traffic(chain[0]) else None
        self.note(flow, rule, chain, carried=server is not None)
        if server is None:
            return False
        with server, self._listed(flow, rule, chain) as entry:
            server.sendall(first_bytes)
            uploaded = threading.Event()
            in_background(self._copy, flow.client, server, entry, "upload", uploaded)
            self._copy(server, flow.client, entry, "download", threading.Event())
            uploaded.wait()
        return True

    def note(self, flow, rule, chain, carried):
        """Journals the choice of a route, for TCP and UDP alike."""
        self._engine.journal.record(
            "connection",
            **{key: getattr(flow, key) for key in ("inbound", "source", "host", "address", "port")},
            network=flow.network,
            node=chain[0],
            chain=chain,
            rule=rule and ",".join(filter(None, [rule.kind, rule.payload, rule.target])),
            carried=carried,
        )

    def snapshot(self):
        with self._lock:
            return {
                "downloadTotal": self._totals["download"],
                "uploadTotal": self._totals["upload"],
                "connections": list(self._open.values()) or None,
                "memory": 0,
            }

    def close_all(self):
        with self._lock:
            for flow in self._open:
                hang_up(flow.client)
            self._open.clear()

    def _dial(self, flow):
        for address in [flow.address] if flow.address else self._engine.dns.resolve(flow.host):
            server = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET)
            try:
                if self._engine.tun and not address.startswith("127."):
                    self._engine.tun.bypass(server)
                server.settimeout(DIAL_TIMEOUT_S)
                server.connect((address, flow.port))
                server.settimeout(None)
                return server
            except OSError:
                server.close()
        return None

    @contextlib.contextmanager
    def _listed(self, flow, rule, chain):
        entry = {
            "id": os.urandom(16).hex(),
            "metadata": {
                "network": "tcp",
                "type": flow.inbound,
                "sourceIP": flow.source,
                "sourcePort": str(flow.source_port),
                "destinationIP": flow.address,
                "destinationPort": str(flow.port),
                "host": flow.host,
            },
            "upload": 0,
            "download": 0,
            "start": timestamp(),
            "chains": chain,
            "rule": rule.kind.title().replace("-", "") if rule else "",
            "rulePayload": rule.payload if rule else "",
        }
        with self._lock:
            self._open[flow] = entry
        try:
            yield entry
        finally:
            with self._lock:
                self._open.pop(flow, None)

    def _copy(self, source, sink, entry, direction, done):
        try:
            while data := source.recv(65536):
                with self._lock:
                    entry[direction] += len(data)
                    self._totals[direction] += len(data)
                sink.sendall(data)
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            hang_up(source)
            hang_up(sink)
        done.set()
