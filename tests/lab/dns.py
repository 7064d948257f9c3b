"""The internet's name server, and a client to ask any name server."""

import base64
import binascii
import re
import signal
import socket
import urllib.parse

from .engine import dns as engine_dns
from .locations import REPOSITORY
from .waiting import wait_until
from .web import Response, WebHost

RECORD_TYPES = {"A": 1, "TXT": 16, "AAAA": 28}
TLS_PORT = 853
DNS_MESSAGE = "application/dns-message"
# The product's table of the public resolvers that it writes into the engine's configuration.
PUBLIC_HOSTS = REPOSITORY / "src/net/public_hosts.h"
RESOLVER_TABLES = ["kBootstrapResolvers", "kDomesticDohServers", "kDomesticResolvers"]


class PublicDns:
    """A real dnsmasq that answers at every public address, from a hosts file of its own and `txt`.

    The router's /etc/hosts is not that file: an engine that reads it would answer the internet's
    names with real addresses where it must hand out fake ones.
    """

    PID_FILE = "/run/lab/public-dns.pid"
    HOSTS_FILE = "/run/lab/public-hosts"

    def __init__(self, lab):
        self._lab = lab
        self._txt = {}
        self._process = None
        self.resolvers = {}  # Name or address: its `SecureResolver`.

    def txt(self, name, *records):
        """Replaces a name's TXT records. Each is a text, or a list of the strings it is cut into."""
        self._txt[name] = [_strings(each) if isinstance(each, str) else each for each in records]
        self.start()

    def start(self):
        self.stop()
        records = [f"--txt-record={name},{','.join(strings)}"
                   for name, records in self._txt.items() for strings in records]
        pid_file = self._lab.path(self.PID_FILE)
        pid_file.unlink(missing_ok=True)
        self._lab.path(self.HOSTS_FILE).touch()
        self._process = self._lab.wan.start(
            "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--user=root", "--group=",
            "--no-resolv", "--local=/#/", "--log-facility=-", f"--pid-file={self.PID_FILE}",
            "--no-hosts", f"--addn-hosts={self.HOSTS_FILE}", *records)
        wait_until(lambda: pid_file.exists() or not self._process.running, "dnsmasq")
        assert self._process.running, str(self._process)

    def stop(self):
        if self._process:
            self._process.stop(signal.SIGKILL)
            self._process = None

    def serve_securely(self, name):
        """Answers DNS over HTTPS and over TLS too at a resolver's name or address, which plain
        DNS reaches already; returns its `SecureResolver`."""
        if name not in self.resolvers:
            self.resolvers[name] = self._lab.web_host(name, _over_https, kind=SecureResolver)
        return self.resolvers[name]

    def serve_public_resolvers(self):
        """Serves every resolver that the product may name of its own accord."""
        for name in public_resolvers():
            self.serve_securely(name)

    def add_name(self, name, address):
        hosts = self._lab.path(self.HOSTS_FILE)
        with hosts.open("a", encoding="utf-8") as file:
            file.write(f"{address} {name}\n")
        if self._process:
            self._process.send_signal(signal.SIGHUP)


class SecureResolver(WebHost):
    """A public resolver's DNS over HTTPS (RFC 8484, GET and POST at any path) and over TLS, which
    pass each query on to the public DNS. `queries` holds the names asked, in order."""

    def __init__(self, *arguments):
        self.queries = []
        super().__init__(*arguments)

    def ports(self, http_port, https_port):
        return {https_port: True, TLS_PORT: True}

    def talk(self, connection, peer):
        if connection.getsockname()[1] != TLS_PORT:
            super().talk(connection, peer)
            return
        while query := _receive_framed(connection):
            connection.sendall(_framed(self.exchange(query)))

    def exchange(self, query):
        """The public DNS's answer to a query in wire format. TCP carries answers of any size."""
        self.queries.append(_asked_name(query))
        with self._machine.connect("127.0.0.1", 53) as channel:
            channel.sendall(_framed(query))
            return _receive_framed(channel)


def _over_https(request):
    if request.method == "POST" and request.headers["Content-Type"] == DNS_MESSAGE:
        query = request.body
    elif request.method == "GET" and "dns" in request.query:
        try:
            text = request.query["dns"]
            query = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
        except binascii.Error:
            return Response("bad dns parameter", 400)
    else:
        return Response("not a DNS query", 400)
    return Response(request.host.exchange(query), headers={"Content-Type": DNS_MESSAGE})


def public_resolvers():
    """The names and addresses of the resolvers in the product's table of public hosts."""
    text = PUBLIC_HOSTS.read_text()
    found = []
    for table in RESOLVER_TABLES:
        entries = re.search(rf"{table}\[\] = {{(.*?)}};", text, re.DOTALL).group(1)
        for entry in re.findall(r'"([^"]+)"', entries):
            name = urllib.parse.urlsplit(entry).hostname if "://" in entry else entry
            if name not in found:
                found.append(name)
    return found


def _framed(message):
    """A message as DNS over TCP sends it: after its length."""
    return len(message).to_bytes(2, "big") + message


def _receive_framed(connection):
    """The next message of a DNS stream; empty at its end."""
    size = _receive_exactly(connection, 2)
    return size and _receive_exactly(connection, int.from_bytes(size, "big"))


def _receive_exactly(connection, size):
    data = b""
    while len(data) < size:
        if not (more := connection.recv(size - len(data))):
            if data:
                raise ConnectionAbortedError
            break
        data += more
    return data


def _asked_name(query):
    labels, offset = [], 12
    while offset < len(query) and (length := query[offset]):
        labels.append(query[offset + 1:offset + 1 + length].decode(errors="replace"))
        offset += 1 + length
    return ".".join(labels)


def _strings(text):
    return [text[start:start + 255] for start in range(0, len(text), 255)]


def question(name, record="A"):
    """A query as it goes on the wire."""
    return engine_dns.question(name, RECORD_TYPES[record])


def query(channel, name, record):
    """Asks over a connected UDP socket and returns the answers as texts."""
    asked = question(name, record)
    channel.send(asked)
    return answers(channel.recv(65535), asked, record)


def answers(message, asked, record="A"):
    """The records of the kind asked for in the answer to the query `asked`, as texts."""
    found = engine_dns.records(message, len(asked))
    return [_record_text(record, data) for kind, data in found if kind == RECORD_TYPES[record]]


def _record_text(record, data):
    if record != "TXT":
        return socket.inet_ntop(socket.AF_INET if record == "A" else socket.AF_INET6, data)
    text = b""
    while data:
        text, data = text + data[1:1 + data[0]], data[1 + data[0]:]
    return text.decode()
