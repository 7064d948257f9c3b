"""The internet's name server, and a client to ask any name server."""

import signal
import socket
import struct

from .waiting import wait_until

RECORD_TYPES = {"A": 1, "TXT": 16, "AAAA": 28}


class PublicDns:
    """A real dnsmasq that answers at every public address, from the hosts file and `txt`."""

    PID_FILE = "/run/lab/public-dns.pid"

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
        self._process = self._lab.wan.start(
            "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--user=root", "--group=",
            "--no-resolv", "--local=/#/", "--log-facility=-", f"--pid-file={self.PID_FILE}",
            *records)
        wait_until(lambda: pid_file.exists() or not self._process.running, "dnsmasq")
        assert self._process.running, str(self._process)

    def stop(self):
        if self._process:
            self._process.stop(signal.SIGKILL)
            self._process = None

    def reread_hosts(self):
        if self._process:
            self._process.send_signal(signal.SIGHUP)


def _strings(text):
    return [text[start:start + 255] for start in range(0, len(text), 255)]


def question(name, record="A"):
    """A query as it goes on the wire."""
    labels = b"".join(bytes([len(label)]) + label.encode() for label in name.split("."))
    header = struct.pack("!6H", 1, 0x0100, 1, 0, 0, 0)
    return header + labels + struct.pack("!BHH", 0, RECORD_TYPES[record], 1)


def query(channel, name, record):
    """Asks over a connected UDP socket and returns the answers as texts."""
    asked = question(name, record)
    channel.send(asked)
    reply = channel.recv(65535)
    answers, at = [], len(asked)
    for _ in range(struct.unpack_from("!H", reply, 6)[0]):
        while 0 < reply[at] < 0xC0:
            at += 1 + reply[at]
        at += 2 if reply[at] else 1
        kind, _, _, size = struct.unpack_from("!HHIH", reply, at)
        at += 10 + size
        if kind == RECORD_TYPES[record]:
            answers.append(_record_text(record, reply[at - size:at]))
    return answers


def _record_text(record, data):
    if record != "TXT":
        return socket.inet_ntop(socket.AF_INET if record == "A" else socket.AF_INET6, data)
    text = b""
    while data:
        text, data = text + data[1:1 + data[0]], data[1 + data[0]:]
    return text.decode()
