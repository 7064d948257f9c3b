"""The engine's first pass: the document read into its typed settings, in the document's order.

A word of the wrong kind is collected as the YAML decoder collects it, with its line; a mode that
is not one of its words, or an address range that does not parse, ends the pass at once.
"""

import re

from .document import Refused, locate
from .values import parse_prefix

BOOLEAN_WORDS = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON",
                 "n", "N", "no", "No", "NO", "off", "Off", "OFF"}


def words(allowed, reason):
    def check(value):
        if str(value).lower() not in allowed:
            raise Refused(reason)
    return check


def prefix(value):
    parse_prefix(str(value))


PORTS = dict.fromkeys(["port", "socks-port", "redir-port", "tproxy-port", "mixed-port"], "int")
FALLBACK_FILTER = {"geoip": "bool", "geoip-code": "str", "ipcidr": "[]str", "domain": "[]str",
                   "geosite": "[]str"}
DNS = {
    "enable": "bool", "prefer-h3": "bool", "ipv6": "bool", "ipv6-timeout": "uint32",
    "use-hosts": "bool", "use-system-hosts": "bool", "respect-rules": "bool", "listen": "str",
    "enhanced-mode": words({"normal", "fake-ip", "redir-host"}, "invalid mode"),
    "fake-ip-range": prefix, "fake-ip-range6": "str", "fake-ip-filter": "[]str",
    "fake-ip-filter-mode": words({"blacklist", "whitelist", "rule"}, "invalid mode"),
    "default-nameserver": "[]str", "nameserver": "[]str", "fallback": "[]str",
    "proxy-server-nameserver": "[]str", "direct-nameserver": "[]str",
    "direct-nameserver-follow-policy": "bool", "fallback-filter": FALLBACK_FILTER,
    "cache-algorithm": "str",
}
TUN = {
    "enable": "bool", "device": "str",
    "stack": words({"system", "gvisor", "mixed"}, "invalid tun stack"),
    "dns-hijack": "[]str", "auto-route": "bool", "auto-detect-interface": "bool",
    "mtu": "uint32", "gso": "bool", "gso-max-size": "uint32", "strict-route": "bool",
    "route-address": [prefix],
    "route-exclude-address": [prefix], "inet4-route-address": [prefix],
    "inet6-route-address": [prefix], "include-interface": "[]str",
    "exclude-interface": "[]str", "include-uid": "[]uint32", "exclude-uid": "[]uint32",
    "include-android-user": "[]int", "include-package": "[]str", "exclude-package": "[]str",
    "endpoint-independent-nat": "bool", "udp-timeout": "int", "file-descriptor": "int",
    "iproute2-table-index": "int", "iproute2-rule-index": "int", "auto-redirect": "bool",
}
SNIFFER = {"enable": "bool", "override-destination": "bool", "force-dns-mapping": "bool",
           "parse-pure-ip": "bool", "force-domain": "[]str", "skip-domain": "[]str",
           "skip-src-address": "[]str", "skip-dst-address": "[]str", "sniffing": "[]str",
           "port-whitelist": "[]str"}
SETTINGS = PORTS | {
    "allow-lan": "bool", "bind-address": "str", "lan-allowed-ips": [prefix],
    "lan-disallowed-ips": [prefix], "authentication": "[]str", "skip-auth-prefixes": [prefix],
    "mode": words({"global", "rule", "direct"}, "invalid mode"), "unified-delay": "bool",
    "log-level": words({"debug", "info", "warning", "error", "silent"}, "invalid log-level"),
    "ipv6": "bool", "external-controller": "str", "external-controller-tls": "str",
    "external-controller-unix": "str", "external-ui": "str", "secret": "str",
    "interface-name": "str", "routing-mark": "int", "tcp-concurrent": "bool",
    "find-process-mode": words({"always", "strict", "off"}, "invalid find process mode"),
    "geodata-mode": "bool", "geodata-loader": "str", "geosite-matcher": "str",
    "geo-auto-update": "bool", "geo-update-interval": "int", "global-client-fingerprint": "str",
    "global-ua": "str", "keep-alive-interval": "int", "keep-alive-idle": "int",
    "disable-keep-alive": "bool",
    "geox-url": {"geoip": "str", "mmdb": "str", "asn": "str", "geosite": "str"},
    "profile": {"store-selected": "bool", "store-fake-ip": "bool"},
    "dns": DNS, "tun": TUN, "sniffer": SNIFFER,
    "proxies": "[]map", "proxy-groups": "[]map", "listeners": "[]map", "rules": "[]str",
    "sub-rules": {"*": "[]str"}, "rule-providers": {"*": "map"}, "proxy-providers": "map",
    "hosts": "map",
}
STRUCTS = {"profile": "config.RawProfile", "tun": "config.RawTun", "dns": "config.RawDNS",
           "sniffer": "config.RawSniffer", "geox-url": "config.RawGeoXUrl",
           "fallback-filter": "config.RawFallbackFilter"}
SHORT_TAGS = {str: "!!str", int: "!!int", float: "!!float", bool: "!!bool", list: "!!seq",
              dict: "!!map"}


def read_settings(text, document):
    """Raises `Refused` as the engine's first pass would."""
    faults = []
    _walk(SETTINGS, document, (), faults)
    if faults:
        lines = []
        for path, value, kind in faults:
            line, written = locate(text, path)
            lines.append(f"  line {line}: {_mismatch(value, written, kind)}")
        raise Refused("yaml: unmarshal errors:\n" + "\n".join(lines))


def _walk(fields, mapping, path, faults):
    """`fields` of a struct, or with the one key "*" those of every entry of a map."""
    for key, value in mapping.items():
        kind = fields.get("*", fields.get(key))
        if kind is not None and value is not None:
            _read(kind, value, (*path, key), faults)


def _read(kind, value, path, faults):
    if callable(kind):
        kind(value)
    elif isinstance(kind, dict):
        if isinstance(value, dict):
            _walk(kind, value, path, faults)
        else:
            faults.append((path, value, STRUCTS.get(path[-1], "config.RawConfig")))
    elif isinstance(kind, list) or kind.startswith("[]"):
        if not isinstance(value, list):
            faults.append((path, value, kind if isinstance(kind, str) else "[]netip.Prefix"))
            return
        inner = kind[0] if isinstance(kind, list) else kind[2:]
        for index, item in enumerate(value):
            if item is not None:
                _read(inner, item, (*path, index), faults)
    elif not _fits(kind, value):
        faults.append((path, value, kind))


def _fits(kind, value):
    given = type(value)
    if kind == "str":
        return given not in (list, dict)
    if kind == "map":
        return given is dict
    if kind == "bool":
        return given is bool or (given is str and value in BOOLEAN_WORDS)
    if kind in ("int", "uint32"):
        whole = given is int or (given is float and value == int(value))
        return whole and (kind == "int" or 0 <= value < 1 << 32)
    return True


def _mismatch(value, written, kind):
    tag = SHORT_TAGS[type(value)]
    shown = ""
    if tag not in ("!!seq", "!!map"):
        shown = f" `{written[:7]}...`" if len(written) > 10 else f" `{written}`"
    go_type = re.sub(r"map$", "map[string]interface {}", re.sub(r"str$", "string", kind))
    return f"cannot unmarshal {tag}{shown} into {go_type}"
