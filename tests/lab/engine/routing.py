"""What the running engine knows: mode, selections, delays, and which node takes a connection."""

import threading
import time

from .output import timestamp
from .rules import matches

DEFAULT_DELAY_MS = 50


class Routing:
    def __init__(self, config, script, previous=None):
        self.config = config
        self.mode = str(config.document.get("mode", "rule")).lower()
        self._script = script
        self._selected = {}
        self._history = {}
        self._lock = threading.Lock()
        self._tests_running = 0
        if previous and config.section("profile").get("store-selected"):
            for group, member in previous._selected.items():
                self.select(group, member)

    def select(self, group, member):
        """False when the group has no such member."""
        known = member in self.config.groups.get(group, [])
        if known:
            self._selected[group] = member
        return known

    def now(self, group):
        members = self.config.groups[group]
        kind = self.config.types[group]
        if kind == "Selector":
            return self._selected.get(group, members[0])
        alive = [name for name in members if self._last_delay(name) != 0] or members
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
        rule_sets = self._script.get("rule_sets", {})
        for rule in self.config.rules:
            if matches(rule, flow, rule_sets) and (chain := self.chain(rule.target))[0] != "PASS":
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
            "udp": bool(self.config.proxies.get(name, {"udp": True}).get("udp")),
            "history": self._history.get(name, []),
        }
        if name in self.config.groups:
            entry["all"] = self.config.groups[name]
            if kind not in ("LoadBalance", "Relay"):
                entry["now"] = self.now(name)
        return entry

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
