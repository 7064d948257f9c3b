"""Judges a configuration as the engine does: one dangling name refuses the whole document."""

import functools
import json
import os
import re

from .document import Refused, read_document
from .rules import conditions, split_rule

SCHEMA_PATH = "/var/cache/nimbo-openwrt/meta-json-schema.json"  # Put there by script/setup.

BUILT_INS = {
    "DIRECT": "Direct",
    "REJECT": "Reject",
    "REJECT-DROP": "RejectDrop",
    "COMPATIBLE": "Compatible",
    "PASS": "Pass",
}
PROXY_TYPES = {
    "anytls": "AnyTLS",
    "direct": "Direct",
    "http": "Http",
    "hysteria": "Hysteria",
    "hysteria2": "Hysteria2",
    "snell": "Snell",
    "socks5": "Socks5",
    "ss": "Shadowsocks",
    "ssr": "ShadowsocksR",
    "trojan": "Trojan",
    "tuic": "Tuic",
    "vless": "Vless",
    "vmess": "Vmess",
    "wireguard": "WireGuard",
}
GROUP_TYPES = {
    "select": "Selector",
    "url-test": "URLTest",
    "fallback": "Fallback",
    "load-balance": "LoadBalance",
    "relay": "Relay",
}
MAXMIND_MARKER = b"\xab\xcd\xefMaxMind.com"
# Rule kind: the files that can serve it, and the bytes that a valid one holds.
DATABASES = {
    "GEOIP": (["geoip.metadb", "Country.mmdb"], MAXMIND_MARKER),
    "SRC-GEOIP": (["geoip.metadb", "Country.mmdb"], MAXMIND_MARKER),
    "IP-ASN": (["ASN.mmdb"], MAXMIND_MARKER),
    "SRC-IP-ASN": (["ASN.mmdb"], MAXMIND_MARKER),
    "GEOSITE": (["geosite.dat"], b"\x0a"),
}


def check(text, work_dir=None, strict=True):
    """The accepted `Config`; raises `Refused` otherwise.

    Geo databases are looked for only when `work_dir` is given. `strict` adds the costly JSON
    Schema, and faults that the engine meets only when it dials.
    """
    config = Config(read_document(text), work_dir)
    if strict:
        _check_dialers(config)
        _check_schema(config.document)
    return config


class Config:
    """A configuration whose names all resolve."""

    def __init__(self, document, work_dir):
        self.document = document
        self.types = dict(BUILT_INS)  # Every proxy and group, with the controller's type name.
        self.proxies = {}
        self.groups = {}  # Name: members.
        self._work_dir = work_dir
        self._databases_found = set()
        self._read_proxies()
        self._read_groups()
        self._check_loops()
        for name, lines in self.section("sub-rules").items():
            self._read_rules(f"sub-rules[{name}]", lines or [])
        self.rules = self._read_rules("rules", self.section("rules", list))
        self._check_dns_rule_sets()
        self._add_global()

    def section(self, key, kind=dict):
        value = self.document.get(key)
        if value is not None and not isinstance(value, kind):
            raise Refused(f"yaml: cannot unmarshal `{key}`")
        return value or kind()

    def _read_proxies(self):
        for index, proxy in enumerate(self.section("proxies", list)):
            name = _name_of(proxy, f"proxy {index}")
            if proxy.get("type") not in PROXY_TYPES:
                raise Refused(f"proxy {index}: unsupport proxy type: {proxy.get('type')}")
            if name in self.types:
                raise Refused(f"proxy {name} is the duplicate name")
            self.types[name] = PROXY_TYPES[proxy["type"]]
            self.proxies[name] = proxy

    def _read_groups(self):
        groups = self.section("proxy-groups", list)
        for index, group in enumerate(groups):
            name = _name_of(group, f"proxy group {index}")
            if group.get("type") not in GROUP_TYPES:
                raise Refused(f"proxy group[{index}]: unsupport proxy group type")
            if name in self.types:
                raise Refused(f"proxy group {name}: the duplicate name")
            self.types[name] = GROUP_TYPES[group["type"]]
        for index, group in enumerate(groups):
            try:
                self.groups[group["name"]] = self._members(group)
            except Refused as reason:
                raise Refused(f"proxy group[{index}]: {group['name']}: {reason}") from None

    def _members(self, group):
        members = list(group.get("proxies") or [])
        providers = group.get("use") or []
        unknown = [name for name in members if name not in self.types]
        unknown += [name for name in providers if name not in self.section("proxy-providers")]
        if unknown:
            raise Refused(f"'{unknown[0]}' not found")
        if group.get("include-all") or group.get("include-all-proxies"):
            members += [name for name in self.proxies if re.search(group.get("filter", ""), name)]
        elif not members and not providers:
            raise Refused("`use` or `proxies` missing")
        return members or ["COMPATIBLE"]

    def _check_loops(self):
        left = {name: self.groups.keys() & members for name, members in self.groups.items()}
        while free := [name for name, inner in left.items() if left.keys().isdisjoint(inner)]:
            for name in free:
                del left[name]
        if left:
            raise Refused(f"loop is detected in ProxyGroup, please check: [{' '.join(left)}]")

    def _read_rules(self, place, lines):
        rules = []
        for index, line in enumerate(lines):
            try:
                rules.append(self._read_rule(str(line)))
            except Refused as reason:
                raise Refused(f"{place}[{index}] [{line}] error: {reason}") from None
        return rules

    def _read_rule(self, line):
        rule = split_rule(line)
        if rule.kind == "SUB-RULE":
            if rule.target not in self.section("sub-rules"):
                raise Refused(f"sub-rule [{rule.target}] not found")
        elif rule.target not in self.types and rule.target != "GLOBAL":
            raise Refused(f"proxy [{rule.target}] not found")
        for kind, payload in conditions(rule):
            if kind == "RULE-SET" and payload not in self.section("rule-providers"):
                raise Refused(f"rule set [{payload}] not found")
            if kind in DATABASES and payload.lower() != "lan":
                self._need_database(kind)
        return rule

    def _need_database(self, kind):
        if self._work_dir is None or kind in self._databases_found:
            return
        names, marker = DATABASES[kind]
        if not any(_holds(os.path.join(self._work_dir, name), marker) for name in names):
            raise Refused(f"can't download {names[0]}")
        self._databases_found.add(kind)

    def _check_dns_rule_sets(self):
        dns = self.section("dns")
        for pattern in [*(dns.get("nameserver-policy") or []), *(dns.get("fake-ip-filter") or [])]:
            prefix, _, names = str(pattern).partition(":")
            for name in names.split(",") if prefix.lower() == "rule-set" else []:
                if name not in self.section("rule-providers"):
                    raise Refused(f"not found rule-set: {name}")

    def _add_global(self):
        if "GLOBAL" not in self.types:
            self.groups["GLOBAL"] = ["DIRECT", "REJECT", *self.proxies, *self.groups]
            self.types["GLOBAL"] = "Selector"


def _name_of(entry, place):
    name = entry.get("name") if isinstance(entry, dict) else None
    if not isinstance(name, str) or not name:
        raise Refused(f"{place}: missing name")
    return name


def _holds(path, marker):
    try:
        with open(path, "rb") as file:
            file.seek(max(0, os.path.getsize(path) - 128 * 1024))
            return marker in file.read()
    except OSError:
        return False


def _check_dialers(config):
    for name, proxy in config.proxies.items():
        if (dialer := proxy.get("dialer-proxy")) and dialer not in config.types:
            raise Refused(f"proxy {name}: dialer-proxy [{dialer}] not found")
    for listener in config.section("listeners", list):
        if (proxy := listener.get("proxy")) and proxy not in config.types:
            raise Refused(f"listener {listener.get('name')}: proxy [{proxy}] not found")


def _check_schema(document):
    from jsonschema.exceptions import best_match  # Slow to import, and most starts need none.

    if error := best_match(_validator().iter_errors(document)):
        place = "/".join(str(step) for step in error.absolute_path)
        raise Refused(f"schema: {place}: {error.message[:300]}")


@functools.cache
def _validator():
    from jsonschema import Draft7Validator

    if not os.path.exists(SCHEMA_PATH):
        raise FileNotFoundError(f"{SCHEMA_PATH} is missing: run script/setup")
    with open(SCHEMA_PATH, encoding="utf-8") as file:
        return Draft7Validator(json.load(file))
