"""How the engine reads single values, with the wording of its errors.

`decode` is its loose option decoder (proxies, groups, listeners): a table of fields, each with a
kind, read into nothing but faults. The rest parse addresses, ranges and Base64 as it does.
"""

import ipaddress
import re

from .document import Refused

STD_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
URL_ALPHABET = STD_ALPHABET[:-2] + "-_"
GO_TYPES = {str: "string", int: "int", float: "float64", bool: "bool", list: "[]interface {}",
            dict: "map[string]interface {}"}
# Kind: the types that it takes as they are; then those it parses from a text, and the wording.
TAKES = {"str": (str, int, float, bool), "int": (int, float), "bool": (bool, int), "map": (dict,),
         "list": (list,), "bytes": (list,)}
GO_KINDS = {str: "string", int: "int", float: "float64", bool: "bool", list: "slice", dict: "map"}


def go_int(text, bits=64):
    """strconv.ParseInt(text, 0, bits), or its error."""
    digits = text[1:] if text[:1] in ("+", "-") else text
    base, body = 10, digits
    for prefix, number_base in ("0x", 16), ("0b", 2), ("0o", 8):
        if digits.lower().startswith(prefix):
            base, body = number_base, digits[2:]
    if base == 10 and digits.startswith("0") and len(digits) > 1:
        base, body = 8, digits[1:]
    allowed = "0123456789abcdef"[:base]
    clean = body.replace("_", "") if base != 10 else body
    if not clean or any(char not in allowed for char in clean.lower()):
        raise ValueError(f'strconv.ParseInt: parsing "{text}": invalid syntax')
    value = int(clean, base) * (-1 if text.startswith("-") else 1)
    if not -(1 << (bits - 1)) <= value < 1 << (bits - 1):
        raise ValueError(f'strconv.ParseInt: parsing "{text}": value out of range')
    return value


def decode(fields, data, prefix=""):
    """Checks a mapping against `fields` (key: kind); the faults, joined as the engine joins them.

    A kind is "str", "int", "bool", "list", "map", "bytes" (a list of numbers or Base64), or a dict
    of fields for a nested option; a kind ending in "!" marks a required key.
    """
    faults, unset = [], []
    for key, kind in fields.items():
        required = isinstance(kind, str) and kind.endswith("!")
        kind = kind.rstrip("!") if isinstance(kind, str) else kind
        name = f"{prefix}{key}"
        found, value = _lookup(data, key)
        if not found:
            if required:
                unset.append(key)
        elif value is not None and (fault := _decode_value(kind, value, name)):
            faults.append(fault)
    if unset:
        faults.append(f"'{prefix[:-1]}' has unset fields: {', '.join(sorted(unset))}")
    return ",".join(faults)


def field(data, key, default=None):
    """The value the decoder would read for `key`."""
    found, value = _lookup(data, key)
    return value if found and value is not None else default


def _lookup(data, key):
    if key in data:
        return True, data[key]
    for given, value in data.items():
        if str(given).replace("_", "-").lower() == key.lower():
            return True, value
    return False, None


def _decode_value(kind, value, name):
    given = type(value)
    if isinstance(kind, dict):
        if given is not dict:
            return f"'{name}' expected a map, got '{GO_KINDS[given]}'"
        return decode(kind, value, f"{name}.")
    if given in TAKES[kind]:
        return None
    if given is str and kind in PARSED:
        parse, wording = PARSED[kind]
        try:
            parse(value)
        except ValueError as error:
            return wording.format(name=name, error=error)
        return None
    if kind in ("list", "bytes"):
        return f"'{name}' is not a slice"
    if kind == "map":
        return f"'{name}' expected a map, got '{GO_KINDS[given]}'"
    wanted = {"str": "string"}.get(kind, kind)
    return f"'{name}' expected type '{wanted}', got unconvertible type '{GO_TYPES[given]}'"


def base64_decode(text, alphabet=STD_ALPHABET, padded=True):
    """The bytes, or ValueError naming Go's position of the first fault."""
    values = {char: index for index, char in enumerate(alphabet)}
    data, at = bytearray(), 0
    while at < len(text):
        quantum = []
        while len(quantum) < 4:
            if at == len(text):
                if len(quantum) == 1 or padded:
                    raise _corrupt(at - len(quantum))
                break
            char = text[at]
            at += 1
            if char in values:
                quantum.append(values[char])
                continue
            if char in "\r\n":
                continue
            if not padded or char != "=" or len(quantum) < 2:
                raise _corrupt(at - 1)
            if len(quantum) == 2:
                if at == len(text):
                    raise _corrupt(len(text))
                if text[at] != "=":
                    raise _corrupt(at - 1)
                at += 1
            if at < len(text):
                raise _corrupt(at)
            break
        bits = 0
        for value in quantum + [0] * (4 - len(quantum)):
            bits = bits << 6 | value
        data += bits.to_bytes(3, "big")[: len(quantum) - 1]
    return bytes(data)


def _corrupt(position):
    return ValueError(f"illegal base64 data at input byte {position}")


def int_ranges(text, bits=64, signed=False):
    """The engine's ranges of numbers ("80", "80-90/443", "1,2"); a number wraps at `bits`."""
    text = str(text).strip()
    if not text or text == "*":
        return []
    items = text.replace(",", "/").split("/")
    if len(items) > 28:
        raise Refused("intRanges error, too many ranges to use, maximum support 28 ranges")
    digits = r"[+-]?[0-9]+" if signed else r"[0-9]+"
    ranges = []
    for item in filter(None, items):
        ends = [end.strip("[ ]") for end in item.strip().split("-")]
        if len(ends) > 2 or not all(re.fullmatch(digits, end) for end in ends):
            raise Refused(f"invalid range: {item.strip()}")
        low, high = (int(end) % (1 << bits) for end in (ends[0], ends[-1]))
        ranges.append((min(low, high), max(low, high)))
    return ranges


def parse_addr(text):
    """netip.ParseAddr, or its error."""
    try:
        return ipaddress.ip_address(text.partition("%")[0] if ":" in text else text)
    except ValueError:
        raise Refused(f'ParseAddr("{text}"): unable to parse IP') from None


def parse_prefix(text):
    """netip.ParsePrefix, or its error."""
    address, slash, bits = text.rpartition("/")
    if not slash:
        raise Refused(f"netip.ParsePrefix(\"{text}\"): no '/'")
    try:
        parsed = parse_addr(address)
    except Refused as reason:
        raise Refused(f'netip.ParsePrefix("{text}"): {reason}') from None
    if not re.fullmatch(r"0|[1-9][0-9]{0,2}", bits):
        raise Refused(f'netip.ParsePrefix("{text}"): bad bits after slash: "{bits}"')
    if int(bits) > parsed.max_prefixlen:
        raise Refused(f'netip.ParsePrefix("{text}"): prefix length out of range')
    return ipaddress.ip_network(f"{parsed}/{bits}", strict=False)


def valid_domain(domain):
    """As the engine's domain tree takes a name: no trailing dot, no empty label but the first."""
    domain = str(domain)
    if not domain or domain.endswith(".") or domain[0].isspace() or domain[-1].isspace():
        return False
    return all(domain.split(".")[1:])


PARSED = {"int": (go_int, "cannot parse '{name}' as int: {error}"),
          "bytes": (base64_decode, "try decode '{name}' by base64 error: {error}")}
