"""Rule lines: how the engine splits them, which it refuses, and which connections they match."""

import ipaddress
import os
import re
from collections import namedtuple

from . import geo
from .document import Refused, read_document
from .values import int_ranges, parse_prefix

LOGICAL = {"AND", "OR", "NOT", "SUB-RULE"}
# Their payload may hold commas, so the target is the last field.
TARGET_LAST = LOGICAL | {"DOMAIN-REGEX", "PROCESS-NAME-REGEX", "PROCESS-PATH-REGEX"}
IN_TYPES = set("""HTTP HTTPS SOCKS SOCKS4 SOCKS5 SHADOWSOCKS VMESS VLESS REDIR TPROXY TROJAN TUNNEL
    TUN TUIC HYSTERIA2 ANYTLS INNER DNS""".split())
PRIVATE = ["10.0.0.0/8", "127.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "::1/128", "fc00::/7"]
PAYLOAD_ERROR = "payloadRule error"

Rule = namedtuple("Rule", "kind payload target params", defaults=((),))


def split_rule(line):
    """The rule's parts, as the engine cuts the line; raises `Refused` for too few of them."""
    fields = [field.strip() for field in line.split(",")]
    kind = fields[0].upper()
    if kind in TARGET_LAST:
        return Rule(kind, ",".join(fields[1:-1]), fields[-1])
    if len(fields) < 2 or (len(fields) == 2 and kind != "MATCH"):
        raise Refused("format invalid")
    used = 2 if kind == "MATCH" else 3
    fields += [""] * (4 - len(fields))
    payload = fields[1] if used == 3 else ""
    return Rule(kind, payload, fields[used - 1], tuple(filter(None, fields[used:])))


def check_rule(kind, payload, context):
    """Raises `Refused` with the engine's reason for a rule it cannot build.

    `context` answers for what lies outside the line: rule sets, sub-rules and geo data.
    """
    if kind != "MATCH" and not payload:
        raise Refused(f"missing subsequent parameters: {kind}")
    if kind not in CHECKS:
        raise Refused(f"unsupported rule type: {kind}")
    CHECKS[kind](payload, context)


def _ranges(bits, reason=PAYLOAD_ERROR):
    def check(payload, context):
        try:
            return int_ranges(payload, bits)
        except Refused as error:
            raise Refused(f"{reason}, {error}" if reason else str(error)) from None
    return check


def _prefix(payload, context):
    try:
        parse_prefix(payload)
    except Refused:
        raise Refused(PAYLOAD_ERROR) from None


def _dscp(payload, context):
    try:
        ranges = int_ranges(payload, 8)
    except Refused as error:
        raise Refused(f"parse DSCP rule fail: {error}") from None
    if any(high > 63 for _, high in ranges):
        raise Refused("DSCP couldn't be negative or exceed 63")


def _network(payload, context):
    if payload.upper() not in ("TCP", "UDP"):
        raise Refused("unsupported network type, only TCP/UDP")


def _in_type(payload, context):
    for kind in payload.split("/"):
        if kind.upper() not in IN_TYPES:
            raise Refused(f"unknown type: {kind}")


def _regex(payload, context):
    compile_regex(payload)


def _rule_set(payload, context):
    if payload not in context.rule_sets:
        raise Refused(f"rule set [{payload}] not found")


def _logical(kind):
    def check(payload, context):
        inner = inner_rules(payload)
        if kind == "NOT" and len(inner) != 1:
            raise Refused("not rule must contain one rule")
        for text in inner:
            _check_inner(text, context)
    return check


def _sub_rule(payload, context):
    if len(inner := inner_rules(f"({payload})")) != 1:
        raise Refused("Sub-Rule rule must contain one rule")
    _check_inner(inner[0], context)


def _check_inner(text, context):
    kind, payload = inner_condition(text)
    if kind in ("MATCH", "SUB-RULE"):
        raise Refused(f"unsupported rule type [{kind}] on logic rule")
    check_rule(kind, payload, context)


def inner_condition(text):
    """The (kind, payload) of a rule inside a logical one: no target, and its options follow its
    payload."""
    kind, comma, rest = text.partition(",")
    kind = kind.strip().upper()
    if kind in ("MATCH", "SUB-RULE"):
        raise Refused(f"unsupported rule type [{kind}] on logic rule")
    if not kind:
        raise Refused(f"[{text}] format is error")
    return kind, (rest if kind in LOGICAL else rest.split(",")[0]).strip()


def inner_rules(payload):
    """The texts inside the outermost brackets of a logical rule's payload."""
    if not re.search(r"\(.*\)", payload):
        raise Refused("payload format error")
    opened, spans = [], []
    for at, char in enumerate(payload):
        if char == "(":
            opened.append(at)
        elif char == ")":
            if not opened:
                raise Refused("missing '('")
            spans.append((opened.pop(), at))
    if opened:
        raise Refused("format error is missing )")
    spans = [span for span in spans if span != (0, len(payload) - 1)]
    outer = [s for s in spans if not any(o[0] < s[0] and s[1] < o[1] for o in spans)]
    return [payload[start + 1:end] for start, end in sorted(outer)]


def compile_regex(pattern):
    """Raises `Refused` as the engine's regular expression parser words it."""
    try:
        re.compile(re.sub(r"\(\?<([A-Za-z_]\w*)>", r"(?P<\1>", pattern))
    except re.error as error:
        message = REGEX_ERRORS.get(error.msg.split(" at ")[0], error.msg)
        raise Refused(f"error parsing regexp: {message} in `{pattern}`") from None


REGEX_ERRORS = {
    "unterminated character set": "unterminated [] set",
    "missing ), unterminated subpattern": "not enough )'s",
    "unbalanced parenthesis": "too many )'s",
    "nothing to repeat": "quantifier {x,y} following nothing",
    "multiple repeat": "nested quantifier",
}


def _no_check(payload, context):
    pass


def _geo(kind):
    return lambda payload, context: context.need_geo(kind, payload)


CHECKS = {
    **dict.fromkeys("""DOMAIN DOMAIN-SUFFIX DOMAIN-KEYWORD DOMAIN-WILDCARD PROCESS-NAME
        PROCESS-PATH IN-USER IN-NAME MATCH""".split(), _no_check),
    **dict.fromkeys(["DOMAIN-REGEX", "PROCESS-NAME-REGEX", "PROCESS-PATH-REGEX"], _regex),
    **dict.fromkeys(["IP-CIDR", "IP-CIDR6", "SRC-IP-CIDR", "IP-SUFFIX", "SRC-IP-SUFFIX"], _prefix),
    **dict.fromkeys(["SRC-PORT", "DST-PORT", "IN-PORT"], _ranges(16)),
    **{kind: _geo(kind) for kind in ["GEOIP", "SRC-GEOIP", "IP-ASN", "SRC-IP-ASN", "GEOSITE"]},
    "UID": _ranges(32),
    "DSCP": _dscp,
    "NETWORK": _network,
    "IN-TYPE": _in_type,
    "RULE-SET": _rule_set,
    "AND": _logical("AND"),
    "OR": _logical("OR"),
    "NOT": _logical("NOT"),
    "SUB-RULE": _sub_rule,
}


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
        return any(low <= flow.port <= high for low, high in int_ranges(payload, 16))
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
    except (OSError, ValueError, Refused):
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
    except Refused:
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
    return bool(address) and ipaddress.ip_address(address) in parse_prefix(network)
