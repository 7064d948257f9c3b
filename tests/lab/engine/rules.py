"""Rule lines: how the engine splits them, and which connections they match."""

import ipaddress
import os
import re
from collections import namedtuple

from . import geo
from .document import Unreadable, read_document

LOGICAL = {"AND", "OR", "NOT", "SUB-RULE"}
# Their payload may hold commas, so the target is the last field.
TARGET_LAST = LOGICAL | {"DOMAIN-REGEX", "PROCESS-NAME-REGEX", "PROCESS-PATH-REGEX"}
PRIVATE = ["10.0.0.0/8", "127.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "::1/128", "fc00::/7"]

Rule = namedtuple("Rule", "kind payload target params", defaults=((),))


def split_rule(line):
    """The rule's parts, as the engine cuts the line; raises ValueError for too few of them."""
    fields = [field.strip() for field in line.split(",")]
    kind = fields[0].upper()
    if kind in TARGET_LAST:
        return Rule(kind, ",".join(fields[1:-1]), fields[-1])
    if len(fields) < 2 or (len(fields) == 2 and kind != "MATCH"):
        raise ValueError("format invalid")
    used = 2 if kind == "MATCH" else 3
    fields += [""] * (4 - len(fields))
    payload = fields[1] if used == 3 else ""
    return Rule(kind, payload, fields[used - 1], tuple(filter(None, fields[used:])))


def inner_condition(text):
    """The (kind, payload) of a rule inside a logical one: no target, and its options follow its
    payload."""
    kind, comma, rest = text.partition(",")
    kind = kind.strip().upper()
    if kind in ("MATCH", "SUB-RULE"):
        raise ValueError(f"unsupported rule type [{kind}] on logic rule")
    if not kind:
        raise ValueError(f"[{text}] format is error")
    return kind, (rest if kind in LOGICAL else rest.split(",")[0]).strip()


def inner_rules(payload):
    """The texts inside the outermost brackets of a logical rule's payload."""
    if not re.search(r"\(.*\)", payload):
        raise ValueError("payload format error")
    opened, spans = [], []
    for at, char in enumerate(payload):
        if char == "(":
            opened.append(at)
        elif char == ")":
            if not opened:
                raise ValueError("missing '('")
            spans.append((opened.pop(), at))
    if opened:
        raise ValueError("format error is missing )")
    spans = [span for span in spans if span != (0, len(payload) - 1)]
    outer = [s for s in spans if not any(o[0] < s[0] and s[1] < o[1] for o in spans)]
    return [payload[start + 1:end] for start, end in sorted(outer)]


class Context:
    """What a rule consults to match: the work directory's rule data, the configuration's
    providers, and the script's `rule_sets` (hosts and addresses, ahead of a provider's file)."""

    def __init__(self, work_dir, providers, scripted_sets):
        self.work_dir = work_dir
        self.providers = providers
        self.scripted_sets = scripted_sets


def matches(rule, flow, context):
    """Whether the rule takes this connection."""
    return _matches(rule.kind, rule.payload, flow, context)


def _matches(kind, payload, flow, context):
    if kind in ("AND", "OR", "NOT"):
        inner = (inner_condition(text) for text in inner_rules(payload))
        results = (_matches(*condition, flow, context) for condition in inner)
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
    except (OSError, ValueError, Unreadable):
        return False  # The real engine runs on without a provider that it cannot read.
    behaviour = provider.get("behavior", "classical")
    return any(_entry_matches(behaviour, entry, flow, context) for entry in entries)


def _entry_matches(behaviour, entry, flow, context):
    """An entry of a rule set in text; the engine skips one it cannot read."""
    try:
        if behaviour == "classical":
            rule = split_rule(f"{entry},_")  # Its lines have no target.
            return _matches(rule.kind, rule.payload, flow, context)
        if behaviour == "ipcidr":
            return _within(flow.address, entry)
        return _domain_entry_matches(entry.lower(), flow.host)
    except ValueError:
        return False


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


def _within(address, network):
    if not address:
        return False
    return ipaddress.ip_address(address) in ipaddress.ip_network(network, strict=False)


def _port_ranges(text):
    """The ranges of a port list, such as "80", "80-90/443" or "1,2"."""
    ranges = []
    for item in filter(None, str(text).replace(",", "/").split("/")):
        low, _, high = item.strip().partition("-")
        ranges.append(sorted((int(low), int(high or low))))
    return ranges
