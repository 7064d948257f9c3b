"""What the running engine knows: mode, selections, delays, and which node takes a connection."""

import threading
import time

from .output import timestamp
from .rules import Context, matches
from .selections import Selections

DEFAULT_DELAY_MS = 50


class Routing:
    def __init__(self, config, script, work_dir=None):
        self.config = config
        self.mode = str(config.document.get("mode", "rule")).lower()
        self._script = script
        self._selected = {}  # A Selector's choice, or the member that pins a URLTest or Fallback.
        self._history = {}
        self._lock = threading.Lock()
        self._tests_running = 0
        self._work_dir = work_dir
        stored = config.section("profile").get("store-selected", True) is not False
        self._selections = Selections(work_dir if stored else None)
        for group, member in self._selections.read().items():
            if member in config.groups.get(group, []):
                self._selected[group] = member

    def select(self, group, member):
        """Sets or, with None, clears a group's choice; False when the group has no such member."""
        if member is not None and member not in self.config.groups.get(group, []):
            return False
        if member is None:
            self._selected.pop(group, None)
        else:
            self._selected[group] = member
        self._selections.write(group, member)
        return True

    def pinned(self, group):
        return self._selected.get(group, "")

    def now(self, group):
        members = self.config.groups[group]
        kind = self.config.types[group]
        if kind == "Selector":
            return self._selected.get(group, members[0])
        alive = [name for name in members if self._last_delay(name) != 0] or members
        pinned = self._selected.get(group)
        if kind == "Fallback" and pinned and not (
                self.carries_traffic(pinned) and self._last_delay(pinned) != 0):
            # The real engine has tested the members since it started, and lets go of a pin to
            # one that failed as soon as the group is looked at, in memory only.
            del self._selected[group]
        if self._selected.get(group) in alive and self._last_delay(self._selected[group]) != 0:
            return self._selected[group]
        if kind == "URLTest":
            return min(alive, key=lambda name: self._last_delay(name) or float("inf"))
        return alive[0]

    def chain(self, name):
        """The proxy that `name` leads to, then the groups on the way back up to it."""
        chain = [name]
        while chain[0] in self.config.groups:
            chain.insert(0, self.now(chain[0]))
        return chain

    def route(self, flow):
        """The matching rule, or None, and the chain that carries the connection."""
        if self.mode != "rule":
            return None, self.chain("GLOBAL" if self.mode == "global" else "DIRECT")
        providers = self.config.section("rule-providers")
        context = Context(self._work_dir, providers, self._script.get("rule_sets", {}))
        for rule in self.config.rules:
            if not matches(rule, flow, context) or (chain := self.chain(rule.target))[0] == "PASS":
                continue
            # As in the real engine, UDP passes over a target that cannot carry it.
            if flow.network == "udp" and not self.carries_udp(rule.target):
                continue
            return rule, chain
        return None, ["DIRECT"]

    def carries_traffic(self, proxy):
        return self._behaviour(proxy) not in ("fail", "timeout")

    def describe(self, name):
        """The controller's view of a proxy or group."""
        kind = self.config.types[name]
        entry = {
            "name": name,
            "type": kind,
            "alive": self._last_delay(name) != 0,
            "udp": self.carries_udp(name),
            "history": self._history.get(name, []),
        }
        if name in self.config.groups:
            entry["all"] = self.config.groups[name]
            if kind not in ("LoadBalance", "Relay"):
                entry["now"] = self.now(name)
            if kind in ("URLTest", "Fallback"):
                entry["fixed"] = self.pinned(name)
        return entry

    def carries_udp(self, name):
        """A group as its member of the moment; a load balancer always."""
        if self.config.types[name] in ("LoadBalance", "Relay"):
            return True
        if name in self.config.groups:
            return self.carries_udp(self.now(name))
        return proxy_carries_udp(self.config.proxies.get(name))

    def test_delay(self, name, timeout_ms):
        """Milliseconds, "timeout" or "fail"; and how many tests were running with this one."""
        proxy = self.chain(name)[0]
        outcome = self._behaviour(proxy)
        if isinstance(outcome, list):
            outcome = outcome[min(self._script.turn(("delay", proxy)), len(outcome) - 1)]
        if isinstance(outcome, int) and outcome > timeout_ms:
            outcome = "timeout"
        with self._lock:
            self._tests_running += 1
            running = self._tests_running
        if self._script.get("wait_delays"):
            time.sleep({"timeout": timeout_ms, "fail": 0}.get(outcome, outcome) / 1000)
        entry = {"time": timestamp(), "delay": outcome if isinstance(outcome, int) else 0}
        with self._lock:
            self._tests_running -= 1
            self._history[name] = [*self._history.get(name, [])[-9:], entry]
        return outcome, running

    def _behaviour(self, proxy):
        if proxy.startswith("REJECT") and proxy not in self.config.proxies:
            return "fail"
        default = DEFAULT_DELAY_MS
        if proxy in self.config.proxies:
            default = self._script.get("default_delay", default)
        return self._script.get("delays", {}).get(proxy, default)

    def _last_delay(self, name):
        history = self._history.get(name)
        return history[-1]["delay"] if history else None


# Proxies that carry UDP whatever they say; and one that never does.
UDP_PROTOCOLS = {"hysteria", "hysteria2", "tuic", "wireguard", "direct"}


def proxy_carries_udp(proxy):
    """A built-in (None) always does; others when they say `udp: true`."""
    if proxy is None or proxy.get("type") in UDP_PROTOCOLS:
        return True
    return proxy.get("type") != "http" and proxy.get("udp") is True
