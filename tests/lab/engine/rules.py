"""Rule lines: how the engine splits them, which it refuses, and which connections they match."""

import ipaddress
import re
from collections import namedtuple

from .document import Refused

LOGICAL = {"AND", "OR", "NOT", "SUB-RULE"}
# Their payload may hold commas, so the target is the last field.
TARGET_LAST = LOGICAL | {"DOMAIN-REGEX", "PROCESS-NAME-REGEX", "PROCESS-PATH-REGEX"}
RANGES = {"IP-CIDR", "IP-CIDR6", "SRC-IP-CIDR", "IP-SUFFIX", "SRC-IP-SUFFIX"}
PORTS = {"DST-PORT", "SRC-PORT", "IN-PORT"}
OTHERS = set(
    """DOMAIN DOMAIN-SUFFIX DOMAIN-KEYWORD GEOSITE GEOIP SRC-GEOIP IP-ASN SRC-IP-ASN NETWORK UID
    DSCP IN-TYPE IN-USER IN-NAME PROCESS-NAME PROCESS-PATH RULE-SET MATCH""".split()
)
KINDS = TARGET_LAST | RANGES | PORTS | OTHERS
PRIVATE = ["10.0.0.0/8", "127.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "::1/128", "fc00::/7"]

Rule = namedtuple("Rule", "kind payload target")


def split_rule(line):
    fields = [field.strip(" ") for field in line.split(",")]
    kind = fields[0].upper()
    if len(fields) < 2:
        raise Refused("format invalid")
    if kind in TARGET_LAST:
        return Rule(kind, ",".join(fields[1:-1]), fields[-1])
    if kind == "MATCH" or len(fields) == 2:
        return Rule(kind, "", fields[1])
    return Rule(kind, fields[1], fields[2])


def conditions(rule):
    """The (kind, payload) pairs that a rule tests, each checked: several for a logical rule."""
    pairs = [(rule.kind, rule.payload)]
    if rule.kind in LOGICAL:
        inner = re.findall(r"\(([^(),]+),([^(),]*)[^()]*\)", rule.payload)
        pairs = [(kind.strip().upper(), payload.strip()) for kind, payload in inner]
        if not pairs or rule.payload.count("(") != rule.payload.count(")"):
            raise Refused("payload format error")
    for kind, payload in pairs:
        _check_payload(kind, payload)
    return pairs


def matches(rule, flow, rule_sets):
    """Whether the rule takes this connection. Logical rules and geo databases match nothing."""
    kind, payload = rule.kind, rule.payload.lower()
    if kind == "DOMAIN":
        return flow.host == payload
    if kind == "DOMAIN-SUFFIX":
        return f".{flow.host}".endswith(f".{payload}")
    if kind == "DOMAIN-KEYWORD":
        return payload in flow.host
    if kind in ("IP-CIDR", "IP-CIDR6"):
        return _within(flow.address, payload)
    if kind == "SRC-IP-CIDR":
        return _within(flow.source, payload)
    if kind == "GEOIP":
        return payload in ("lan", "private") and any(_within(flow.address, r) for r in PRIVATE)
    if kind == "DST-PORT":
        return any(low <= flow.port <= high for low, high in _port_ranges(payload))
    if kind == "RULE-SET":
        return bool({flow.host, flow.address} & set(rule_sets.get(rule.payload, [])))
    return kind == "MATCH" or (kind, payload) == ("NETWORK", "tcp")


def _check_payload(kind, payload):
    if kind not in KINDS:
        raise Refused(f"unsupported rule type {kind}")
    try:
        if kind in RANGES:
            _network(payload)
        elif kind in PORTS:
            _port_ranges(payload)
        elif kind == "NETWORK" and payload.lower() not in ("tcp", "udp"):
            raise ValueError(payload)
    except ValueError:
        raise Refused("payloadRule error") from None


def _network(text):
    if not re.fullmatch(r"[^%]+/(0|[1-9][0-9]*)", text):
        raise ValueError(text)
    return ipaddress.ip_network(text, strict=False)


def _within(address, network):
    return bool(address) and ipaddress.ip_address(address) in _network(network)


def _port_ranges(text):
    ranges = []
    for part in text.split("/"):
        found = re.fullmatch(r"([0-9]+)(?:-([0-9]+))?", part)
        if not found:
            raise ValueError(text)
        ranges.append(sorted([int(found[1]), int(found[2] or found[1])]))
    return ranges
