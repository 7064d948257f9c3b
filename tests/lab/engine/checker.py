"""Judges a configuration as the engine does, in the engine's order: the first fault it meets is
the reason it gives. One checker serves `-t`, the start and `PUT /configs`.

The order: the typed settings (settings.py), proxies, groups, listeners, rule providers,
sub-rules, rules, DNS, sniffer.
"""

import json
import os
import re
from urllib.parse import urlsplit

from . import geo
from .document import Panic, Refused, read_document
from .proxies import read_proxy
from .rules import check_rule, compile_regex, split_rule
from .settings import read_settings
from .values import decode, field, int_ranges, parse_addr, parse_prefix, valid_domain

MAXMIND_MARKER = geo.MAXMIND_MARKER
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
GROUP_FIELDS = {
    "name": "str!", "type": "str!", "proxies": "list", "use": "list", "url": "str",
    "interval": "int", "tolerance": "int", "lazy": "bool", "disable-udp": "bool",
    "filter": "str", "exclude-filter": "str", "exclude-type": "str", "expected-status": "str",
    "include-all": "bool", "include-all-proxies": "bool", "include-all-providers": "bool",
    "hidden": "bool", "icon": "str", "timeout": "int", "max-failed-times": "int",
    "interface-name": "str",
}
PROXY_PROVIDER_FIELDS = {
    "type": "str!", "path": "str", "url": "str", "proxy": "str", "interval": "int",
    "filter": "str", "exclude-filter": "str", "exclude-type": "str", "size-limit": "int",
    "header": "map", "payload": "list",
    "health-check": {"enable": "bool", "url": "str", "interval": "int", "timeout": "int",
                     "lazy": "bool", "expected-status": "str"},
}
LISTENERS_WITH_USERS = {"vmess", "vless"}
SNIFFERS = {"HTTP", "TLS", "QUIC"}
STRATEGIES = {"", "consistent-hashing", "round-robin", "sticky-sessions"}
LISTENER_TYPES = {"socks", "http", "mixed", "redir", "tproxy", "tun", "shadowsocks", "vmess",
                  "vless", "trojan", "tuic", "hysteria2", "tunnel", "anytls"}
RULE_PROVIDER_FIELDS = {"type": "str!", "behavior": "str!", "path": "str", "url": "str",
                        "proxy": "str", "interval": "int", "filter": "str", "format": "str",
                        "size-limit": "int", "payload": "list", "header": "map"}
NAMESERVER_SCHEMES = {"udp", "tcp", "tls", "http", "https", "dhcp", "quic", "system", "rcode"}
GEO_URLS = {
    "geoip": "https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/geoip.dat",
    "mmdb": "https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/geoip.metadb",
    "asn": "https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/GeoLite2-ASN.mmdb",
    "geosite": "https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/geosite.dat",
}
# Rule kind: the files that can serve it, the name its download takes, its key in `geox-url`.
DATABASES = {
    "GEOIP": (geo.COUNTRY_FILES, "MMDB", "mmdb"),
    "SRC-GEOIP": (geo.COUNTRY_FILES, "MMDB", "mmdb"),
    "IP-ASN": (["ASN.mmdb"], "ASN.mmdb", "asn"),
    "SRC-IP-ASN": (["ASN.mmdb"], "ASN.mmdb", "asn"),
    "GEOSITE": (["geosite.dat"], "GeoSite.dat", "geosite"),
}


def check(text, work_dir=None):
    """The accepted `Config`; raises `Refused` with the engine's reason, or `Panic`.

    Geo databases are looked for only when `work_dir` is given.
    """
    document = read_document(text)
    read_settings(text, document)
    return Config(document, work_dir)


class Config:
    """A configuration that the engine takes."""

    def __init__(self, document, work_dir):
        self.document = document
        self.types = dict(BUILT_INS)  # Every proxy and group, with the controller's type name.
        self.proxies = {}
        self.groups = {}  # Name: members.
        self._work_dir = work_dir
        self.rule_sets = self.section("rule-providers")
        self._read_proxy_providers()
        self._read_proxies()
        self._read_groups()
        self._read_dialer_proxies()
        self._add_global()
        self._read_listeners()
        self._read_rule_providers()
        self.sub_rules = self.section("sub-rules")
        for name, lines in self.sub_rules.items():
            self._read_rules(f"sub-rules[{name}]", lines or [])
        self.rules = self._read_rules("rules", self.section("rules", list))
        self._read_hosts()
        self._read_dns()
        self._read_sniffer()

    def section(self, key, kind=dict):
        value = self.document.get(key)
        return value if isinstance(value, kind) else kind()

    def _read_proxies(self):
        for index, proxy in enumerate(self.section("proxies", list)):
            try:
                kind = read_proxy(proxy)
            except Refused as reason:
                raise Refused(f"proxy {index}: {reason}") from None
            name = str(field(proxy, "name"))
            if name in self.types:
                raise Refused(f"proxy {name} is the duplicate name")
            self.types[name] = kind
            self.proxies[name] = proxy

    def _read_proxy_providers(self):
        for name, provider in self.section("proxy-providers").items():
            try:
                self._read_proxy_provider(provider)
            except Refused as reason:
                raise Refused(f"parse proxy provider {name} error: {reason}") from None

    def _read_proxy_provider(self, provider):
        if fault := decode(PROXY_PROVIDER_FIELDS, provider):
            raise Refused(fault)
        kind = str(field(provider, "type", ""))
        if kind not in ("file", "http", "inline"):
            raise Refused(f"unsupport vehicle type: {kind}")
        if kind != "inline":
            self._need_safe_path(provider)
        for key in "filter", "exclude-filter":
            try:
                compile_regex(str(field(provider, key, "")))
            except Refused as reason:
                raise Refused(f"invalid {key} regex: {reason}") from None

    def _need_safe_path(self, provider):
        """A provider's file must lie in the engine's directory, or in one that `SAFE_PATHS`
        names."""
        if self._work_dir is None or not (path := str(field(provider, "path", ""))):
            return
        home = os.path.abspath(self._work_dir)
        allowed = [home, *filter(None, map(str.strip, os.environ.get("SAFE_PATHS", "").split(":")))]
        resolved = os.path.abspath(os.path.join(home, path))
        if not any(os.path.commonpath([resolved, base]) == base for base in allowed):
            raise Refused(f"path is not subpath of home directory or SAFE_PATHS: {resolved} \n"
                          f" allowed paths: [{' '.join(allowed)}]")

    def _read_groups(self):
        groups = self.section("proxy-groups", list)
        for index, group in enumerate(groups):
            if not isinstance(group, dict) or not isinstance(group.get("name"), str):
                raise Refused(f"proxy group {index}: missing name")
        for position, group in enumerate(_parse_order(groups)):
            try:
                members = self._members(group)
            except Refused as reason:
                raise Refused(f"proxy group[{position}]: {reason}") from None
            if group["name"] in self.types:
                raise Refused(f"proxy group {group['name']}: the duplicate name")
            self.types[group["name"]] = GROUP_TYPES[field(group, "type")]
            self.groups[group["name"]] = members

    def _members(self, group):
        name, members = group["name"], list(field(group, "proxies", []))
        if not name or not field(group, "type"):
            raise Refused("format error")
        providers = list(field(group, "use", []))
        if field(group, "include-all") or field(group, "include-all-proxies"):
            members += [proxy for proxy in self.proxies if _filtered(group, proxy)]
            members = members or ["COMPATIBLE"]
        if not members and not providers:
            raise Refused(f"{name}: `use` or `proxies` missing")
        try:
            int_ranges(field(group, "expected-status", ""), 16)
        except Refused as reason:
            raise Refused(f"{name}: {reason}") from None
        known = self.section("proxy-providers")
        for member in [p for p in providers if p not in known] + [
            m for m in members if m not in self.types
        ]:
            raise Refused(f"{name}: '{member}' not found")
        if (kind := field(group, "type")) == "relay":
            raise Refused(f"unsupported type: The group [{name}] with relay type was removed, "
                          "please using dialer-proxy instead")
        if kind not in GROUP_TYPES:
            raise Refused(f"unsupported type: {kind}")
        if kind == "load-balance" and (strategy := field(group, "strategy", "")) not in STRATEGIES:
            raise Refused(f"unsupported strategy: {strategy}")
        filters = str(field(group, "filter", "")).split("`")
        for pattern in [*filters, field(group, "exclude-filter")]:
            _regex_or_panic(pattern)
        return members or ["COMPATIBLE"]

    def _read_dialer_proxies(self):
        """Every `dialer-proxy` must name a proxy or group, and lead to no loop."""
        dialers = {name: str(field(proxy, "dialer-proxy", "")) for name, proxy in
                   self.proxies.items() if field(proxy, "dialer-proxy")}
        for name, dialer in dialers.items():
            if dialer not in self.types:
                raise Refused(f"proxy [{name}] dialer-proxy [{dialer}] not found")
        for name in dialers:
            seen, current = set(), name
            while current in dialers and current not in seen:
                seen.add(current)
                current = dialers[current]
            if current in seen:
                raise Refused(f"proxy [{name}] has circular dialer-proxy dependency")

    def _add_global(self):
        if "GLOBAL" not in self.types:
            self.groups["GLOBAL"] = ["DIRECT", "REJECT", *self.proxies, *self.groups]
            self.types["GLOBAL"] = "Selector"

    def _read_listeners(self):
        fields = {"name": "str!", "type": "str!", "port": "str", "listen": "str",
                  "proxy": "str", "rule": "str"}
        names = set()
        for index, listener in enumerate(self.section("listeners", list)):
            try:
                if fault := decode(fields, listener):
                    raise Refused(fault)
                if (kind := listener["type"]) not in LISTENER_TYPES:
                    raise Refused(f"unsupport proxy type: {kind}")
                if kind in LISTENERS_WITH_USERS and not field(listener, "users"):
                    raise Refused("'' has unset fields: users")
                parse_addr(str(field(listener, "listen", "0.0.0.0")))
                int_ranges(field(listener, "port", ""), 16)
            except Refused as reason:
                raise Refused(f"listener {index}: {reason}") from None
            if (name := listener["name"]) in names:
                raise Refused(f"listener {name} is the duplicate name")
            names.add(name)

    def _read_rule_providers(self):
        for provider in self.rule_sets.values():
            if not isinstance(provider, dict):
                raise Refused("'' expected a map, got 'string'")
            if fault := decode(RULE_PROVIDER_FIELDS, provider):
                raise Refused(fault)
            if field(provider, "type") in ("file", "http"):
                self._need_safe_path(provider)
            for key, allowed, what in [
                ("behavior", {"domain", "ipcidr", "classical"}, "behavior"),
                ("format", {"", "yaml", "text", "mrs"}, "format"),
                ("type", {"file", "http", "inline"}, "vehicle"),
            ]:
                if (value := str(field(provider, key, ""))) not in allowed:
                    raise Refused(f"unsupported {what} type: {value}")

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
        if rule.target not in self.types:
            if rule.kind != "SUB-RULE":
                raise Refused(f"proxy [{rule.target}] not found")
            if rule.target not in self.sub_rules:
                raise Refused(f"sub-rule [{rule.target}] not found")
        check_rule(rule.kind, rule.payload, self)
        return rule

    def need_geo(self, kind, code):
        """Raises `Refused` when the database for a geo rule is missing, or lacks the code."""
        if self._work_dir is None or (kind.endswith("GEOIP") and code.lower() == "lan"):
            return
        names, download, url_key = DATABASES[kind]
        geodata = kind.endswith("GEOIP") and _truthy(self.document.get("geodata-mode"))
        if geodata:  # V2Ray's format, in place of a MaxMind database.
            names, download, url_key = ["GeoIP.dat"], "GeoIP.dat", "geoip"
        paths = [path for name in names if (path := geo.find(self._work_dir, name))]
        if kind == "GEOSITE" and paths:
            code = code.partition("@")[0]
            if code not in geo.geo_sites(paths[0]):
                file = os.path.basename(paths[0])
                raise Refused(f"load GeoSite data error, failed to decode geodata file: {file}, "
                              f"base error: list {code} not found in {file}")
            return
        if not (paths if geodata else any(map(geo.holds_maxmind, paths))):
            url = self.section("geox-url").get(url_key, GEO_URLS[url_key])
            raise Refused(f'can\'t download {download}: Get "{url}": '
                          "dns resolve failed: couldn't find ip")

    def _read_hosts(self):
        for value in self.section("hosts").values():
            if not isinstance(value, (str, list)):
                raise Refused("value format error, must be string or array")

    def _read_dns(self):
        dns = self.section("dns")
        if "fake-ip-range" in dns:
            fake_range = parse_prefix(str(dns["fake-ip-range"]))
            if fake_range.version != 4:
                raise Refused("dns.fake-ip-range must be a IPv4 prefix")
            if fake_range.num_addresses <= 2:
                raise Refused("ipnet don't have valid ip")
        servers = {key: _strings(dns.get(key)) for key in
                   ("nameserver", "fallback", "proxy-server-nameserver", "direct-nameserver")}
        if dns.get("enable") and "nameserver" in dns and not servers["nameserver"]:
            raise Refused("if DNS configuration is turned on, NameServer cannot be empty")
        if dns.get("respect-rules") and not servers["proxy-server-nameserver"]:
            raise Refused("if “respect-rules” is turned on, “proxy-server-nameserver” cannot be "
                          "empty")
        _read_servers(servers["nameserver"])
        _read_servers(servers["fallback"])
        self._read_policy(dns.get("nameserver-policy") or {})
        _read_servers(servers["proxy-server-nameserver"])
        _read_servers(servers["direct-nameserver"])
        defaults = _strings(dns.get("default-nameserver", ["223.5.5.5"]))
        if not defaults:
            raise Refused("default nameserver should have at least one nameserver")
        for server in _read_servers(defaults):
            if server.scheme not in ("system", "dhcp", "rcode") and not _is_ip(server.hostname):
                raise Refused("default nameserver should be pure IP")
        if str(dns.get("enhanced-mode", "")).lower() == "fake-ip":
            by_rule = str(dns.get("fake-ip-filter-mode", "")).lower() == "rule"
            for index, entry in enumerate(_strings(dns.get("fake-ip-filter"))):
                if not by_rule:
                    self._read_domain(entry)
                elif (action := entry.rpartition(",")[2] if "," in entry else "") not in (
                        "fake-ip", "real-ip"):
                    raise Refused(f"dns.fake-ip-filter[{index}] [{entry}] error: invalid action "
                                  f"'{action}', must be 'fake-ip' or 'real-ip'")
        if servers["fallback"]:
            fallback_filter = dns.get("fallback-filter") or {}
            for index, text in enumerate(_strings(fallback_filter.get("ipcidr"))):
                try:
                    parse_prefix(text)
                except Refused as reason:
                    raise Refused(f"DNS FallbackIP[{index}] format error: {reason}") from None
            for index, domain in enumerate(_strings(fallback_filter.get("domain"))):
                if not valid_domain(domain):
                    raise Refused(f"DNS FallbackDomain[{index}] format error: invalid domain")
            for index, code in enumerate(_strings(fallback_filter.get("geosite"))):
                try:
                    self.need_geo("GEOSITE", code)
                except Refused as reason:
                    raise Refused(f"DNS FallbackGeosite[{index}] format error: {reason}") from None

    def _read_policy(self, policy):
        patterns = []
        for key, value in policy.items():
            _read_servers(_strings(value))
            kind, colon, names = str(key).partition(":")
            if colon and kind.lower() in ("geosite", "rule-set"):
                patterns += [(kind.lower(), name) for name in names.split(",")]
            else:
                patterns += [("domain", name) for name in str(key).split(",")]
        for kind, name in patterns:
            if kind == "rule-set":
                self._need_rule_set(name)
            elif kind == "geosite":
                self.need_geo("GEOSITE", name)
            elif not valid_domain(name):
                raise Refused(f"DNS ResoverRule invalid domain: {name}")

    def _read_domain(self, entry):
        """An entry of a domain list: a name, or `rule-set:` or `geosite:` with names."""
        kind, colon, names = entry.partition(":")
        if colon and kind.lower() == "rule-set":
            for name in names.split(","):
                self._need_rule_set(name)
        elif colon and kind.lower() == "geosite":
            for name in names.split(","):
                self.need_geo("GEOSITE", name)
        elif not valid_domain(entry):
            raise Refused("invalid domain")

    def _need_rule_set(self, name):
        if name not in self.rule_sets:
            raise Refused(f"not found rule-set: {name}")

    def _read_sniffer(self):
        sniffer = self.section("sniffer")
        for protocol, options in (sniffer.get("sniff") or {}).items():
            if str(protocol).upper() not in SNIFFERS:
                raise Refused(f"not find the sniffer[{protocol}]")
            ports = (options or {}).get("ports") or []
            int_ranges("/".join(map(str, ports)), 16)
        for key in "force-domain", "skip-domain":
            for entry in _strings(sniffer.get(key)):
                try:
                    self._read_domain(entry)
                except Refused as reason:
                    raise Refused(f"error in {key}, error:{reason}") from None
        for key in "skip-src-address", "skip-dst-address":
            for entry in _strings(sniffer.get(key)):
                try:
                    parse_prefix(entry)
                except Refused as reason:
                    raise Refused(f"error in {key}, error:{reason}") from None


def _parse_order(groups):
    """The groups in the order the engine builds them, members first; refuses a loop.

    The engine sorts them through a hash map, so among groups that do not depend on each other
    its order, and the index in its reasons, vary from run to run; this is one such order.
    """
    graph = {}  # Name: [in-degree, group or None].
    for group in groups:
        if fault := decode(GROUP_FIELDS, group):
            raise Refused(f"ProxyGroup {group['name']}: {fault}")
        node = graph.setdefault(group["name"], [0, None])
        if node[1] is not None:
            raise Refused(f"ProxyGroup {group['name']}: duplicate group name")
        node[1] = group
        for member in field(group, "proxies", []):
            graph.setdefault(member, [0, None])[0] += 1
    queue = [name for name, node in graph.items() if node[0] == 0]
    order = []
    while queue:
        name = queue.pop(0)
        group = graph.pop(name)[1]
        if group is None:
            continue
        order.insert(0, group)
        for member in field(group, "proxies", []):
            graph[member][0] -= 1
            if graph[member][0] == 0:
                queue.append(member)
    loop = _loop(graph)
    if loop:
        raise Refused("loop is detected in ProxyGroup, please check following ProxyGroups: "
                      f"[{' '.join(loop)}]")
    return order


def _loop(graph):
    """The groups left in a loop, once those leading only out of it are taken away."""
    left = {name: [m for m in field(node[1], "proxies", []) if m in graph]
            for name, node in graph.items() if node[1] is not None}
    while free := [name for name, members in left.items() if not set(members) & left.keys()]:
        for name in free:
            del left[name]
    return list(left)


def _filtered(group, proxy):
    patterns = [p for p in str(field(group, "filter", "")).split("`") if p]
    for pattern in patterns:
        _regex_or_panic(pattern)
    return not patterns or any(re.search(p, proxy) for p in patterns)


def _regex_or_panic(pattern):
    if not pattern:
        return
    try:
        compile_regex(str(pattern))
    except Refused as reason:
        raise Panic(f"regexp2: Compile({_go_quote(pattern)}): {reason}") from None


def _go_quote(text):
    """As Go's regexp2 quotes a pattern: in back quotes where it can."""
    text = str(text)
    if "`" not in text and all(char == "\t" or char.isprintable() for char in text):
        return f"`{text}`"
    return json.dumps(text, ensure_ascii=False)


def _truthy(value):
    """As the engine reads a boolean setting, which may be a YAML 1.1 word."""
    return value is True or str(value) in {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"}


def _strings(value):
    if value is None:
        return []
    return [str(item) for item in value] if isinstance(value, list) else [str(value)]


def _read_servers(servers):
    """The servers of a nameserver list as URLs; refuses a scheme the engine does not know."""
    parsed = []
    for index, server in enumerate(servers):
        if server == "system":
            server = "system://"
        elif _is_ip(server):
            server = f"udp://[{server}]" if ":" in server else f"udp://{server}"
        elif "://" not in server:
            server = f"udp://{server}"
        try:
            url = urlsplit(server)
        except ValueError as error:
            raise Refused(f"DNS NameServer[{index}] format error: {error}") from None
        if url.scheme not in NAMESERVER_SCHEMES:
            raise Refused(f"DNS NameServer[{index}] unsupport scheme: {url.scheme}")
        # A host and port as Go splits them: an IPv6 host needs brackets, and one port is all.
        address = url.netloc.rpartition("@")[2]
        if not address.startswith("[") and address.count(":") > 1:
            raise Refused(f"DNS NameServer[{index}] format error: address {address}: "
                          "too many colons in address")
        parsed.append(url)
    return parsed


def _is_ip(text):
    try:
        parse_addr(text or "")
    except Refused:
        return False
    return True
