"""Reads a configuration that the engine took into what the stand-in needs to run it: proxies and
groups with the controller's type names, GLOBAL, rules and sub-rules, and the sections as written.

It judges nothing, since a verdict is the pinned engine's to give: what it cannot read is the
lab's fault (`Unreadable`), never a refusal.
"""

import re

from .document import Unreadable, read_document
from .rules import inner_condition, inner_rules, split_rule

BUILT_INS = {
    "DIRECT": "Direct",
    "REJECT": "Reject",
    "REJECT-DROP": "RejectDrop",
    "COMPATIBLE": "Compatible",
    "PASS": "Pass",
    "PASS-RULE": "PassRule",
}
GROUP_TYPES = {
    "select": "Selector",
    "url-test": "URLTest",
    "fallback": "Fallback",
    "load-balance": "LoadBalance",
}
PROXY_TYPES = {
    "ss": "Shadowsocks", "ssr": "ShadowsocksR", "vmess": "Vmess", "vless": "Vless",
    "trojan": "Trojan", "hysteria": "Hysteria", "hysteria2": "Hysteria2", "tuic": "Tuic",
    "wireguard": "WireGuard", "socks5": "Socks5", "http": "Http", "snell": "Snell",
    "anytls": "AnyTLS", "ssh": "Ssh", "mieru": "Mieru", "direct": "Direct", "dns": "Dns",
}


def read_config(text):
    """The `Config` of a configuration's text; raises `Unreadable`."""
    return Config(read_document(text))


class Config:
    """A configuration that the engine took, as the stand-in runs it."""

    def __init__(self, document):
        self.document = document
        self.types = dict(BUILT_INS)  # Every proxy and group, with the controller's type name.
        self.proxies = {}
        for proxy in self.section("proxies", list):
            name = _name(proxy, "proxy")
            self.types[name] = _type(proxy, PROXY_TYPES, name)
            self.proxies[name] = proxy
        groups = {_name(group, "group"): group for group in self.section("proxy-groups", list)}
        for name, group in groups.items():
            self.types[name] = _type(group, GROUP_TYPES, name)
        self.groups = {name: self._members(name, group) for name, group in groups.items()}
        if "GLOBAL" not in self.groups:  # Every proxy, then every group, as the document has them.
            self.groups["GLOBAL"] = ["DIRECT", "REJECT", *self.proxies, *self.groups]
            self.types["GLOBAL"] = "Selector"
        self.rule_sets = self.section("rule-providers")
        self.sub_rules = self.section("sub-rules")
        for lines in self.sub_rules.values():
            self._read_rules(lines or [])
        self.rules = self._read_rules(self.section("rules", list))

    def section(self, key, kind=dict):
        value = self.document.get(key)
        return value if isinstance(value, kind) else kind()

    def _members(self, name, group):
        """Its members by name, those that `include-all` adds included."""
        members = list(field(group, "proxies", []))
        if field(group, "include-all") or field(group, "include-all-proxies"):
            patterns = [p for p in str(field(group, "filter", "")).split("`") if p]
            members += [proxy for proxy in self.proxies if _any_match(patterns, proxy)]
        if unknown := [member for member in members if member not in self.types]:
            raise Unreadable(f"group {name} has no member {unknown[0]}")
        return members or ["COMPATIBLE"]  # Its members come from providers alone.

    def _read_rules(self, lines):
        rules = []
        for line in lines:
            try:
                rule = split_rule(str(line))
                if rule.kind in ("AND", "OR", "NOT"):
                    for inner in inner_rules(rule.payload):
                        inner_condition(inner)
            except ValueError as error:
                raise Unreadable(f"cannot read the rule {line}: {error}") from None
            if rule.target not in self.types and rule.target not in self.sub_rules:
                raise Unreadable(f"the rule {line} leads to nothing")
            rules.append(rule)
        return rules


def field(data, key, default=None):
    """The value for `key`, which the engine's option decoder finds also as `Key` or `k_ey`."""
    for given, value in data.items():
        if str(given).replace("_", "-").lower() == key and value is not None:
            return value
    return default


def _name(item, what):
    if not isinstance(item, dict) or not isinstance(name := field(item, "name"), (str, int)):
        raise Unreadable(f"a {what} without a name: {item}")
    return str(name)


def _type(item, types, name):
    if (kind := types.get(str(field(item, "type")))) is None:
        raise Unreadable(f"{name} is of a type that the stand-in does not know")
    return kind


def _any_match(patterns, name):
    try:
        return not patterns or any(re.search(pattern, name) for pattern in patterns)
    except re.error as error:
        raise Unreadable(f"cannot read the filter {patterns}: {error}") from None
