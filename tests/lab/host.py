"""One machine of the lab: its processes and its sockets."""

import http.client
import ipaddress
import os
import re
import shlex
import signal
import socket
import subprocess
import tempfile
import urllib.parse
from pathlib import Path

from . import certificates, dns
from .namespaces import call_inside
from .waiting import PATIENCE
from .web import Response

IP_TRANSPARENT = 19
# The first line of a sanitizer's report, and its last; a killed program may leave either alone.
# UBSan's report is a line of its own.
SANITIZER_REPORT = re.compile(
    r"^((==\d+==)?(WARNING|ERROR|SUMMARY): \w*Sanitizer|.*: runtime error: )", re.MULTILINE)


def as_bytes(content):
    return content.encode() if isinstance(content, str) else content


class Process:
    """A program running in the lab. What it has printed so far can be read at any time."""

    def __init__(self, host, argv, stdin, env):
        self.argv = [word if isinstance(word, bytes) else str(word) for word in argv]
        # Files, not pipes: nobody has to drain them, and a daemon left behind may keep them open.
        self._stdout, self._stderr = tempfile.TemporaryFile(), tempfile.TemporaryFile()
        with tempfile.TemporaryFile() as source:
            source.write(as_bytes(stdin))
            source.seek(0)
            self._child = host.popen(self.argv, env=env, stdin=source, stdout=self._stdout,
                                     stderr=self._stderr, start_new_session=True)

    def __str__(self):
        command = shlex.join(map(os.fsdecode, self.argv))
        return f"$ {command}\n{self.stdout}{self.stderr}[exit status {self.returncode}]"

    @property
    def stdout(self):
        return self._text(self._stdout)

    @property
    def stderr(self):
        return self._text(self._stderr)

    @property
    def returncode(self):
        """None while it runs; minus the signal's number when one ended it."""
        return self._child.poll()

    @property
    def running(self):
        return self.returncode is None

    @property
    def proc(self):
        """Its directory in /proc, as the test sees it."""
        return Path(f"/proc/{self._child.pid}")

    @property
    def pid(self):
        """Its process id as programs in the lab see it."""
        status = (self.proc / "status").read_text()
        return int(status.partition("NSpid:")[2].partition("\n")[0].split()[-1])

    def send_signal(self, number):
        self._child.send_signal(number)

    def wait(self, timeout=PATIENCE):
        """Returns the exit status."""
        try:
            return self._child.wait(timeout)
        except subprocess.TimeoutExpired:
            raise TimeoutError(f"still running after {timeout} s:\n{self}") from None

    def stop(self, number=signal.SIGTERM):
        """Sends a signal and returns the exit status."""
        self.send_signal(number)
        return self.wait()

    @staticmethod
    def _text(file):
        size = os.fstat(file.fileno()).st_size
        return os.pread(file.fileno(), size, 0).decode(errors="replace")


class Host:
    """A network namespace. All hosts of a lab share its files and its process table."""

    def __init__(self, namespace_files, env, nameserver=None):
        self._namespace_files = namespace_files
        self._env = env
        self._nameserver = nameserver
        self._children = []
        self._processes = []
        self._sockets = []
        self._pace = None

    def confine(self, pace):
        """Runs the programs started from now on at `pace`, a `Pace`; None lets them run free."""
        self._pace = pace

    def close(self):
        for child in self._children:
            child.kill()
            child.wait()
        for each in self._sockets:
            each.close()

    def call(self, function, *arguments, **options):
        """Calls a Python function that sees this host's network and files. It may start no thread."""
        return call_inside(self._namespace_files, lambda: function(*arguments, **options))

    # Processes

    def popen(self, argv, env=None, **options):
        """`subprocess.Popen` on this host. `env` adds to the lab's environment; None removes."""
        merged = {**self._env, **(env or {})}
        merged = {name: str(value) for name, value in merged.items() if value is not None}
        if self._pace:
            options.setdefault("preexec_fn", self._pace.enter)
        child = self.call(subprocess.Popen, argv, env=merged, **options)
        self._children.append(child)
        return child

    def start(self, *argv, stdin="", env=None):
        """Starts a program in the background."""
        process = Process(self, argv, stdin, env)
        self._processes.append(process)
        return process

    def sanitizer_reports(self):
        """The programs started here that wrote a sanitizer's report, however they ended."""
        return [str(each) for each in self._processes if SANITIZER_REPORT.search(each.stderr)]

    def run(self, *argv, stdin="", env=None, check=True, timeout=PATIENCE):
        """Runs a program to its end, which with `check` must be exit status 0."""
        process = self.start(*argv, stdin=stdin, env=env)
        if process.wait(timeout) != 0 and check:
            raise AssertionError(str(process))
        return process

    # Sockets. They are closed with the lab.

    def new_socket(self, family=socket.AF_INET, kind=socket.SOCK_STREAM):
        made = self.call(socket.socket, family, kind)
        made.settimeout(PATIENCE)
        self._sockets.append(made)
        return made

    def listen(self, address, port, kind=socket.SOCK_STREAM, transparent=False):
        """A bound socket. A `transparent` one receives what TProxy diverts to it."""
        made = self.new_socket(_family(address), kind)
        made.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, kind == socket.SOCK_STREAM)
        made.setsockopt(socket.SOL_IP, IP_TRANSPARENT, transparent)
        if made.family == socket.AF_INET6:
            made.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, True)
        made.bind((address, port))
        if kind == socket.SOCK_STREAM:
            made.listen(1024)
        return made

    def connect(self, address, port, kind=socket.SOCK_STREAM):
        made = self.new_socket(_family(address), kind)
        made.connect((address, port))
        return made

    def port_open(self, port, address="127.0.0.1"):
        with self.new_socket(_family(address)) as probe:
            return probe.connect_ex((address, port)) == 0

    def resolve(self, name, record="A", server=None, port=53):
        """The "A", "AAAA" or "TXT" records of a name, by default from the router's dnsmasq."""
        server = server or self._nameserver or "127.0.0.1"
        with self.connect(server, port, socket.SOCK_DGRAM) as channel:
            return dns.query(channel, name, record)

    def fetch(self, url, method="GET", body=None, headers=None):
        """One HTTP or HTTPS request from this host; returns the `Response`."""
        parts = urllib.parse.urlsplit(url)
        secure = parts.scheme == "https"
        channel = self.connect(self._address_of(parts.hostname),
                               parts.port or (443 if secure else 80))
        if secure:
            channel = certificates.client_context().wrap_socket(
                channel, server_hostname=parts.hostname)
        with channel:
            connection = http.client.HTTPConnection(parts.netloc)
            connection.sock = channel
            target = urllib.parse.urlunsplit(("", "", parts.path or "/", parts.query, ""))
            connection.request(method, target, as_bytes(body), headers or {})
            answer = connection.getresponse()
            return Response(answer.read(), answer.status, answer.headers)

    def _address_of(self, name):
        try:
            return str(ipaddress.ip_address(name))
        except ValueError:
            # A LAN client knows nothing of the hosts file: it asks the router.
            if self._nameserver:
                return self.resolve(name)[0]
            return self.call(socket.gethostbyname, name)


def _family(address):
    return socket.AF_INET6 if ":" in address else socket.AF_INET
