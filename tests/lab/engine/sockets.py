"""Listening sockets, each served by a thread, and the little HTTP that the engine speaks."""

import contextlib
import os
import socket
import threading

IP_TRANSPARENT = 19


def in_background(function, *args):
    threading.Thread(target=function, args=args, daemon=True).start()


def plain_address(address):
    """An IPv4 peer of a dual-stack socket, as IPv4."""
    return address.removeprefix("::ffff:") if "." in address else address


def bound_socket(host, port, kind, transparent=False):
    """As in Go, every wildcard address listens on both families."""
    host = "::" if host in ("", "*", "0.0.0.0") else host.strip("[]")
    sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, kind)
    try:
        if kind == socket.SOCK_STREAM:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if transparent:
            sock.setsockopt(socket.IPPROTO_IP, IP_TRANSPARENT, 1)
        sock.bind((host, port))
    except OSError:
        sock.close()
        raise
    return sock


class TcpListener:
    """Calls `handle(connection)` on a thread of its own for every client."""

    def __init__(self, host, port, handle, transparent=False):
        self._socket = bound_socket(host, port, socket.SOCK_STREAM, transparent)
        self._socket.listen(4096)
        self._handle = handle
        self.port = self._socket.getsockname()[1]
        in_background(_accept, self._socket, self._serve)

    def close(self):
        hang_up(self._socket)
        self._socket.close()

    def _serve(self, connection):
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._handle(connection)


def listen_unix(path, handle):
    """Calls `handle(connection)` on a thread of its own for every client of a unix socket at
    `path`, for the life of the process. A file left there by an engine that was killed goes."""
    with contextlib.suppress(FileNotFoundError):
        os.remove(path)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.bind(path)
    sock.listen(4096)
    in_background(_accept, sock, handle)


def _accept(sock, handle):
    with contextlib.suppress(OSError):
        while True:
            in_background(_served, sock.accept()[0], handle)


def _served(connection, handle):
    with connection, contextlib.suppress(OSError, EOFError, ValueError):
        handle(connection)


class UdpListener:
    """Sends back `answer(datagram)`, when there is one, from the address that was asked."""

    def __init__(self, host, port, answer, transparent=False):
        self._socket = bound_socket(host, port, socket.SOCK_DGRAM, transparent)
        if self._socket.family == socket.AF_INET6:
            self._socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_RECVPKTINFO, 1)
        self._answer = answer
        in_background(self._serve)

    def close(self):
        hang_up(self._socket)
        self._socket.close()

    def _serve(self):
        while self._socket.fileno() >= 0:
            with contextlib.suppress(OSError):
                datagram, destination, _, sender = self._socket.recvmsg(4096, 64)
                if reply := datagram and self._answer(datagram):
                    self._socket.sendmsg([reply], destination, 0, sender)


def hang_up(sock):
    """Wakes every thread that is blocked on the socket."""
    with contextlib.suppress(OSError):
        sock.shutdown(socket.SHUT_RDWR)


def receive(sock, count):
    data = sock.recv(count, socket.MSG_WAITALL) if count else b""
    if len(data) < count:
        raise EOFError
    return data


def read_request_head(stream):
    """Method, target and headers, their names in lower case."""
    method, target, _ = stream.readline().decode("latin-1").split(" ")
    headers = {}
    while line := stream.readline().decode("latin-1").strip():
        name, _, value = line.partition(":")
        headers[name.lower()] = value.strip()
    return method, target, headers
