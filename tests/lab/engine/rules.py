"""Rule lines: how the engine splits them, which it refuses, and which connections they match."""

import ipaddress
import os
import re
from collections import namedtuple

from . import geo
from .document import Refused, read_document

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


class Context:
    """What a rule may consult: the work directory's rule data, the configuration's providers, and
    the script's `rule_sets` (hosts and addresses, ahead of a provider's file)."""

    def __init__(self, work_dir, providers, scripted_sets):
        self.work_dir = work_dir
        self.providers = providers
        self.scripted_sets = scripted_sets


def matches(rule, flow, context):
    """Whether the rule takes this connection."""
    return _matches(rule.kind, rule.payload, flow, context)


def _matches(kind, payload, flow, context):
    if kind in ("AND", "OR", "NOT"):
        results = (_matches(*inner, flow, context) for inner in inner_conditions(payload))
        return {"AND": all, "OR": any}[kind](results) if kind != "NOT" else not any(results)
    lowered = payload.lower()
    if kind == "DOMAIN":
        return flow.host == lowered
    if kind == "DOMAIN-SUFFIX":
        return f".{flow.host}".endswith(f".{lowered}")
    if kind == "DOMAIN-KEYWORD":
        return lowered in flow.host
    if kind in ("IP-CIDR", "IP-CIDR6"):
        return _within(flow.address, payload)
    if kind == "SRC-IP-CIDR":
        return _within(flow.source, payload)
    if kind in ("GEOIP", "SRC-GEOIP"):
        address = flow.address if kind == "GEOIP" else flow.source
        if lowered == "lan":
            return any(_within(address, network) for network in PRIVATE)
        return bool(address) and lowered in geo.countries(context.work_dir, address)
    if kind == "GEOSITE":
        return bool(flow.host) and geo.site_matches(context.work_dir, lowered, flow.host)
    if kind == "DST-PORT":
        return any(low <= flow.port <= high for low, high in _port_ranges(payload))
    if kind == "RULE-SET":
        return _in_rule_set(payload, flow, context)
    if kind == "NETWORK":
        return lowered == flow.network
    return kind == "MATCH"


def inner_conditions(payload):
    """The (kind, payload) pairs of a logical rule's payload, `((A,x),(OR,((B,y),(C,z))))`."""
    pairs, depth, start = [], 0, None
    for at, character in enumerate(payload.strip()[1:-1]):
        if character == "(":
            depth += 1
            start = at + 1 if depth == 1 else start
        elif character == ")":
            depth -= 1
            if depth == 0:
                kind, _, rest = payload.strip()[1:-1][start:at].partition(",")
                kind = kind.strip().upper()
                pairs.append((kind, rest.strip() if kind in LOGICAL else rest.split(",")[0].strip()))
    return pairs


def _in_rule_set(name, flow, context):
    if name in context.scripted_sets:
        return bool({flow.host, flow.address} & set(context.scripted_sets[name]))
    provider = context.providers.get(name) or {}
    path = provider.get("path")
    if not path:
        return False
    path = os.path.join(context.work_dir or ".", path)
    try:
        if provider.get("format") == "mrs":
            return geo.rule_set(path).matches(flow.host, flow.address)
        entries = _text_entries(path)
    except (OSError, ValueError):
        return False  # The real engine runs on without a provider that it cannot read.
    behaviour = provider.get("behavior", "classical")
    if behaviour == "classical":
        rules = [split_rule(f"{entry},_") for entry in entries]
        return any(_matches(rule.kind, rule.payload, flow, context) for rule in rules)
    if behaviour == "ipcidr":
        return any(_within(flow.address, entry) for entry in entries)
    return any(_domain_entry_matches(entry.lower(), flow.host) for entry in entries)


def _text_entries(path):
    with open(path, encoding="utf-8") as file:
        text = file.read()
    if path.endswith((".yaml", ".yml")):
        return [str(entry) for entry in read_document(text).get("payload") or []]
    return [line.strip() for line in text.splitlines() if line.strip() and line[0] != "#"]


def _domain_entry_matches(entry, host):
    if entry.startswith("+."):
        return f".{host}".endswith(entry[1:])
    if entry.startswith("*."):
        return host.endswith(entry[1:]) and host[: -len(entry) + 1].count(".") == 0
    return host == entry.lstrip(".")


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
