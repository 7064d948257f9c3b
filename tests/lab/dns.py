"""The internet's name server, and a client to ask any name server."""

import signal
import socket

from .engine import dns as engine_dns
from .waiting import wait_until

RECORD_TYPES = {"A": 1, "TXT": 16, "AAAA": 28}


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

    def add_name(self, name, address):
        hosts = self._lab.path(self.HOSTS_FILE)
        with hosts.open("a", encoding="utf-8") as file:
            file.write(f"{address} {name}\n")
        if self._process:
            self._process.send_signal(signal.SIGHUP)


def _strings(text):
    return [text[start:start + 255] for start in range(0, len(text), 255)]


def question(name, record="A"):
    """A query as it goes on the wire."""
    return engine_dns.question(name, RECORD_TYPES[record])


def query(channel, name, record):
    """Asks over a connected UDP socket and returns the answers as texts."""
    asked = question(name, record)
    channel.send(asked)
    answers = engine_dns.records(channel.recv(65535), len(asked))
    return [_record_text(record, data) for kind, data in answers if kind == RECORD_TYPES[record]]


def _record_text(record, data):
    if record != "TXT":
        return socket.inet_ntop(socket.AF_INET if record == "A" else socket.AF_INET6, data)
    text = b""
    while data:
        text, data = text + data[1:1 + data[0]], data[1 + data[0]:]
    return text.decode()
