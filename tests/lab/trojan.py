"""The server behind a `Node`. Only a real engine needs one: the stand-in dials by itself."""

import hashlib
import select
import socket

from .web import WebHost

CONNECT = 1
ADDRESS_FORMS = {1: (socket.AF_INET, 4), 4: (socket.AF_INET6, 16)}  # Otherwise a host name.


class TrojanServer(WebHost):
    """Carries TCP for clients that know `password`. Make one with `Lab.serve_nodes`."""

    password = ""

    def talk(self, connection, peer):
        def read(size):
            data = b""
            while len(data) < size:
                if not (more := connection.recv(size - len(data))):
                    raise ConnectionAbortedError
                data += more
            return data

        digest = hashlib.sha224(self.password.encode()).hexdigest().encode()
        if read(len(digest) + 2) != digest + b"\r\n":
            return
        command, form = read(2)
        if form in ADDRESS_FORMS:
            family, size = ADDRESS_FORMS[form]
            address = socket.inet_ntop(family, read(size))
        else:
            address = self._machine.call(socket.gethostbyname, read(read(1)[0]).decode())
        port = int.from_bytes(read(4)[:2], "big")
        if command == CONNECT:
            with self._machine.connect(address, port) as destination:
                _relay(connection, destination)


def _relay(client, destination):
    other = {client: destination, destination: client}
    while True:
        # What TLS has deciphered already does not make the socket readable.
        for source in [client] if client.pending() else select.select(list(other), [], [])[0]:
            if not (data := source.recv(65536)):
                return
            other[source].sendall(data)
