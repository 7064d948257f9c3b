"""The ports that take traffic: each learns a connection's destination in its own way."""

import contextlib
import functools
import io
import ipaddress
import socket
import struct
from urllib.parse import urlsplit

from .relay import Flow
from .sockets import in_background, plain_address, read_request_head, receive

SO_ORIGINAL_DST = 80
UDP_ASSOCIATE = 3


class Inbounds:
    def __init__(self, engine):
        self._relay = engine.relay
        self._dns = engine.dns
        self._udp = engine.udp

    def serve_mixed(self, client, proxy=None):
        """With `proxy`, that proxy or group takes everything, whatever the mode and the rules."""

        def carry(inbound, destination, port, first_bytes=b""):
            flow = self.flow(inbound, client, destination, port)
            return self._relay.carry(flow, first_bytes, proxy)

        def associate(client_address):
            return SocksUdp(self._udp, client, client_address)

        if client.recv(1, socket.MSG_PEEK) == b"\x05":
            _serve_socks(client, carry, associate)
        else:
            _serve_http(client, carry)

    def serve_redirected(self, client):
        if "." in client.getsockname()[0]:
            raw = client.getsockopt(socket.IPPROTO_IP, SO_ORIGINAL_DST, 16)
            port, packed = struct.unpack_from("!2xH4s", raw)
        else:
            raw = client.getsockopt(socket.IPPROTO_IPV6, SO_ORIGINAL_DST, 28)
            port, packed = struct.unpack_from("!2xH4x16s", raw)
        address = str(ipaddress.ip_address(packed))
        own_address, own_port = client.getsockname()[:2]
        # A client that dials this port itself would be relayed back to it for ever.
        if (address, port) != (plain_address(own_address), own_port):
            self._relay.carry(self.flow("Redir", client, address, port))

    def serve_tproxy(self, client, listen_port):
        address, port = client.getsockname()[:2]
        if port != listen_port:
            self._relay.carry(self.flow("TProxy", client, plain_address(address), port))

    def flow(self, inbound, client, destination, port, source=None):
        try:
            host, address = self._dns.destination(str(ipaddress.ip_address(destination)))
        except ValueError:
            host, address = destination, ""
        return Flow(inbound, client, host, address, port, source)


# Like the real engine, both protocols report success first and dial afterwards.
def _serve_socks(client, carry, associate):
    receive(client, receive(client, 2)[1])
    client.sendall(b"\x05\x00")
    _, command, _ = receive(client, 3)
    destination, port = _socks_address(lambda count: receive(client, count))
    if command == UDP_ASSOCIATE:
        relay = associate((destination, port))
        client.sendall(b"\x05\x00\x00\x01" + relay.bound_address())
        relay.serve_until_closed()
        return
    client.sendall(b"\x05\x00\x00\x01" + bytes(6))
    carry("Socks5", destination, port)


def _socks_address(read):
    """The address and port of a request or a datagram, read in pieces."""
    kind = read(1)[0]
    if kind == 3:
        destination = read(read(1)[0]).decode()
    else:
        destination = str(ipaddress.ip_address(read(4 if kind == 1 else 16)))
    return destination, struct.unpack("!H", read(2))[0]


class SocksUdp:
    """A UDP ASSOCIATE: datagrams with a SOCKS header, for as long as the request's connection."""

    def __init__(self, sessions, control, client_address):
        self._sessions, self._control = sessions, control
        own = plain_address(control.getsockname()[0])
        self._socket = socket.socket(socket.AF_INET6 if ":" in own else socket.AF_INET,
                                     socket.SOCK_DGRAM)
        self._socket.bind((own, 0))

    def bound_address(self):
        address, port = self._socket.getsockname()[:2]
        return ipaddress.ip_address(address).packed[-4:] + struct.pack("!H", port)

    def serve_until_closed(self):
        in_background(self._serve)
        with contextlib.suppress(OSError):
            while self._control.recv(4096):
                pass
        self._socket.close()

    def _serve(self):
        with contextlib.suppress(OSError, ValueError, IndexError, struct.error):
            while True:
                datagram, sender = self._socket.recvfrom(65535)
                stream = io.BytesIO(datagram[3:])
                destination = _socks_address(stream.read)
                header = datagram[: 3 + stream.tell()]
                answerer = functools.partial(_SocksAnswer, self._socket, sender, header)
                self._sessions.send("Socks5", sender[:2], destination, stream.read(), answerer)


class _SocksAnswer:
    def __init__(self, sock, client, header):
        self._socket, self._client, self._header = sock, client, header

    def send(self, data):
        self._socket.sendto(self._header + data, self._client)

    def close(self):
        pass


def _serve_http(client, carry):
    with client.makefile("rb", buffering=0) as stream:
        method, target, headers = read_request_head(stream)
    if method == "CONNECT":
        url = urlsplit("//" + target)
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        carry("HTTPS", url.hostname, url.port)
        return
    url = urlsplit(target)
    if not url.hostname:
        client.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
        return
    kept = {name: value for name, value in headers.items() if not name.startswith("proxy-")}
    path = (url.path or "/") + (f"?{url.query}" if url.query else "")
    lines = [f"{name.title()}: {value}" for name, value in {**kept, "connection": "close"}.items()]
    head = "\r\n".join([f"{method} {path} HTTP/1.1", *lines, "", ""]).encode("latin-1")
    if not carry("HTTP", url.hostname, url.port or 80, head):
        client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
