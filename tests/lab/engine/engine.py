"""The running engine: takes a configuration and opens what it asks for."""

import functools
import os
import threading
import time

from .config import read_config
from .controller import Controller
from .dns import Dns
from .inbounds import Inbounds
from .output import log
from .pinned import Panic, Refused, judge
from .relay import Relay
from .routing import Routing
from .sockets import TcpListener, UdpListener
from .udp import TproxyUdpListener, UdpSessions

TUN_ERROR = "Start TUN listening error: configure tun interface"
CONTROLLER_LEAD_MS = 20  # How much sooner than the listeners the real engine's controller answers.
LISTEN_ERRORS = {
    "redir": "Start Redir server error",
    "tproxy": "Start TProxy server error",
    "dns": "Start DNS server error",
    "mixed": "Start Mixed(http+socks) server error",
    "listener": "Listener listen err",
    "controller": "External controller listen error",
}


class Engine:
    def __init__(self, work_dir, script, journal):
        self.script = script
        self.journal = journal
        self.routing = None
        self.tun = None
        self.dns = Dns(self)
        self.relay = Relay(self)
        self.udp = UdpSessions(self)
        self.inbounds = Inbounds(self)
        self._work_dir = work_dir
        self._listeners = {}  # (kind, host, port): its sockets.
        self._lock = threading.Lock()

    def load(self, text):
        """Applies a configuration, or raises `Refused`, `Panic` or `Unreadable` and keeps the old
        one."""
        with self._lock:
            reload = self.routing is not None
            while reload and self.script.get("hang") == "reload":
                time.sleep(0.05)
            try:
                config = self._take(text)
            except (Refused, Panic) as reason:
                self.journal.record("refused", text=text, reload=reload, reason=str(reason))
                raise
            self.routing = Routing(config, self.script, self._work_dir)
            self.journal.record("config", text=text, reload=reload)
            self._open_tun(config)
            self._open_ports(config, reload)

    def stop(self):
        """As the engine does on a stop signal: at once, whatever it is loading. The exit closes
        the TUN device of a load that holds it."""
        if self._lock.acquire(blocking=False):
            self._close_tun()
            self._lock.release()

    def version(self):
        return self.script.get("version", "v1.19.2")

    def tun_enabled(self):
        return self.tun is not None or self.script.get("tun") == "no_device"

    def _take(self, text):
        """The configuration read, once the script and the pinned engine, if any, have let it by.
        Without a pinned engine nothing judges it."""
        if (marker := self.script.get("refuse")) is not None and marker in text:
            raise Refused(self.script.get("refusal", f"cannot use {marker}"))
        if pinned := self.script.get("pinned"):
            judge(pinned, text, self._work_dir)
        return read_config(text)

    def _open_tun(self, config):
        settings, fault = config.section("tun"), self.script.get("tun")
        if not settings.get("enable"):
            self._close_tun()
        elif fault == "fail":
            log("error", f"{TUN_ERROR}: operation not permitted")
        elif not fault and not self.tun:
            from .tun import Tun  # Slow to import, and most starts need none.

            try:
                self.tun = Tun(self, settings, config.document.get("interface-name"))
            except OSError as error:
                log("error", f"{TUN_ERROR}: {_cause(error)}")

    def _close_tun(self):
        if self.tun:
            self.tun.close()
            self.tun = None

    def _open_ports(self, config, reload):
        # A reload leaves the controller where it is.
        wanted = [place for place in _places(config) if not (reload and place[0] == "controller")]
        for place in [p for p in self._listeners if p not in wanted and p[0] != "controller"]:
            for listener in self._listeners.pop(place):
                listener.close()
        for place in [p for p in wanted if p not in self._listeners]:
            kind, host, port = place
            try:
                self._listeners[place] = self._listen(kind, host, port)
            except OSError as error:
                network = getattr(error, "network", "tcp")
                cause = f"listen {network} {host.strip('*')}:{port}: bind: {_cause(error)}"
                log("error", f"{LISTEN_ERRORS[kind]}: {cause}")
            except (OverflowError, TypeError, ValueError):  # A port the engine takes as written.
                log("error", f"{LISTEN_ERRORS[kind]}: listen tcp: address {port}: invalid port")
            if kind == "controller":
                time.sleep(self.script.get("controller_lead_ms", CONTROLLER_LEAD_MS) / 1000)

    def _listen(self, kind, host, port):
        """As in the real engine, every listener but the controller binds UDP too."""
        if kind == "dns":
            return [
                TcpListener(host, port, self.dns.serve_tcp),
                _udp(UdpListener, host, port, self.dns.answer),
            ]
        if kind == "tproxy":
            serve = functools.partial(self.inbounds.serve_tproxy, listen_port=port)
            return [
                TcpListener(host, port, serve, transparent=True),
                _udp(TproxyUdpListener, self.udp, host, port),
            ]
        if kind == "controller":
            return [TcpListener(host, port, Controller(self).serve)]
        serve = {
            "redir": self.inbounds.serve_redirected,
            "mixed": self.inbounds.serve_mixed,
            "listener": lambda client: self._serve_listener(client, port),
        }
        # What comes in by UDP here the stand-in does not carry.
        return [TcpListener(host, port, serve[kind]), _udp(UdpListener, host, port, _no_answer)]

    def _serve_listener(self, client, port):
        listeners = self.routing.config.section("listeners", list)
        proxy = next((each.get("proxy") for each in listeners if each.get("port") == port), None)
        self.inbounds.serve_mixed(client, proxy)


def _places(config):
    """Where to listen. As in the real engine, the controller comes first: that it answers does
    not mean that the rest is open."""
    document, dns = config.document, config.section("dns")
    places = [_place("controller", document.get("external-controller"))]
    host = document.get("bind-address", "") if document.get("allow-lan") else "127.0.0.1"
    places += [(kind, host, document.get(f"{kind}-port")) for kind in ("redir", "tproxy", "mixed")]
    for listener in config.section("listeners", list):
        places.append(("listener", listener.get("listen", ""), listener.get("port")))
    places.append(_place("dns", dns.get("enable") and dns.get("listen")))
    return [place for place in places if place and place[2]]


def _place(kind, address):
    """Where a "host:port" address asks to listen; None, logged, when it names no port."""
    host, _, port = (address or ":0").rpartition(":")
    if not port.isdecimal():
        log("error", f"{LISTEN_ERRORS[kind]}: address {address}: missing port in address")
        return None
    return kind, host, int(port)


def _udp(listener, *arguments):
    """A UDP listener, whose failure is told as such."""
    try:
        return listener(*arguments)
    except OSError as error:
        error.network = "udp"
        raise


def _no_answer(_):
    return None


def _cause(error):
    return os.strerror(error.errno).lower()
