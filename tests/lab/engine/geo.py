"""Reads the rule data in the work directory: geoip.metadb or Country.mmdb, geosite.dat and .mrs
rule sets. Each file is read once for each time it changes."""

import functools
import ipaddress
import os
import re
import struct
import subprocess

MAXMIND_MARKER = b"\xab\xcd\xefMaxMind.com"
METADATA_SPAN = 128 * 1024  # How near the end a MaxMind database's metadata lies.
COUNTRY_FILES = ["geoip.metadb", "Country.mmdb"]


def find(directory, name):
    """The path of the file the engine reads for `name` (its case is free), or None."""
    try:
        entries = os.listdir(directory or ".")
    except OSError:
        return None
    found = [entry for entry in entries if entry.lower() == name.lower()]
    return os.path.join(directory or ".", found[0]) if found else None


def holds_maxmind(path):
    """Whether the file is a MaxMind database: its metadata marker lies near the end."""
    try:
        with open(path, "rb") as file:
            file.seek(max(0, os.path.getsize(path) - METADATA_SPAN))
            return MAXMIND_MARKER in file.read()
    except (OSError, TypeError):
        return False


def countries(work_dir, address):
    """The lower-case codes under which the country database lists an address."""
    for name in COUNTRY_FILES:
        if (path := find(work_dir, name)) and holds_maxmind(path):
            found = _read(MaxMindDb, path).lookup(address)
            if isinstance(found, dict):  # A MaxMind country record.
                found = (found.get("country") or {}).get("iso_code")
            found = found if isinstance(found, list) else [found]
            return {str(code).lower() for code in found if code}
    return set()


def site_matches(work_dir, code, host):
    path = find(work_dir, "geosite.dat")
    return bool(path) and _read(GeoSites, path).matches(code.lower(), host)


def rule_set(path):
    """The behaviour ("domain" or "ipcidr") and the entries of an MRS file."""
    return _read(MrsSet, path)


def _read(kind, path):
    return _cached(kind, path, os.stat(path).st_mtime_ns)


@functools.lru_cache(maxsize=32)
def _cached(kind, path, _mtime):
    with open(path, "rb") as file:
        return kind(file.read())


class MaxMindDb:
    def __init__(self, data):
        at = data.rindex(MAXMIND_MARKER, max(0, len(data) - METADATA_SPAN)) + len(MAXMIND_MARKER)
        self._data = data
        self._meta, _ = self._decode(at, at)
        self._nodes = self._meta["node_count"]
        self._size = self._meta["record_size"]
        self._tree_end = self._nodes * self._size // 4
        self._base = self._tree_end + 16

    def lookup(self, address):
        address = ipaddress.ip_address(address)
        if address.version == 4 and self._meta["ip_version"] == 6:
            bits = f"{96 * '0'}{int(address):032b}"
        else:
            bits = f"{int(address):0{address.max_prefixlen}b}"
        node = 0
        for bit in bits:
            if node >= self._nodes:
                break
            node = self._record(node, int(bit))
        if node <= self._nodes:
            return None
        return self._decode(self._base + node - self._nodes - 16, self._base)[0]

    def _record(self, node, side):
        size, at = self._size, node * self._size // 4
        if size == 24:
            return int.from_bytes(self._data[at + 3 * side : at + 3 * side + 3], "big")
        if size == 32:
            return int.from_bytes(self._data[at + 4 * side : at + 4 * side + 4], "big")
        middle = self._data[at + 3]
        if side == 0:
            return (middle >> 4) << 24 | int.from_bytes(self._data[at : at + 3], "big")
        return (middle & 15) << 24 | int.from_bytes(self._data[at + 4 : at + 7], "big")

    def _decode(self, at, base):
        data = self._data
        control = data[at]
        at += 1
        kind = control >> 5
        if kind == 1:  # A pointer.
            size = control >> 3 & 3
            tail = int.from_bytes(data[at : at + size + 1], "big")
            offset = ((control & 7) << 8 * (size + 1) | tail) + (0, 2048, 526336, 0)[size]
            if size == 3:
                offset = tail
            return self._decode(base + offset, base)[0], at + size + 1
        if kind == 0:
            kind = 7 + data[at]
            at += 1
        size = control & 31
        if size >= 29:
            extra = size - 28
            size = (29, 285, 65821)[extra - 1] + int.from_bytes(data[at : at + extra], "big")
            at += extra
        if kind == 7:  # A map.
            value = {}
            for _ in range(size):
                key, at = self._decode(at, base)
                value[key], at = self._decode(at, base)
            return value, at
        if kind == 11:  # An array.
            value = []
            for _ in range(size):
                item, at = self._decode(at, base)
                value.append(item)
            return value, at
        raw = data[at : at + size]
        if kind == 2:
            return raw.decode(), at + size
        if kind == 3:
            return struct.unpack(">d", raw)[0], at + size
        if kind == 14:
            return bool(size), at
        return int.from_bytes(raw, "big"), at + size


class GeoSites:
    """geosite.dat: lists of domains by code, in protocol buffers. A truncated file holds the
    lists before the cut."""

    def __init__(self, data):
        self._lists = {}
        for _, entry in _fields(data):
            code, domains = None, []
            for number, value in _fields(entry):
                if number == 1:
                    code = value.decode(errors="replace").lower()
                elif number == 2:
                    parts = dict(_fields(value))
                    domains.append((parts.get(1, 0), parts.get(2, b"").decode().lower()))
            self._lists[code] = domains

    def __contains__(self, code):
        return code.lower() in self._lists

    def matches(self, code, host):
        for kind, value in self._lists.get(code, []):
            if kind == 0 and value in host:  # A keyword.
                return True
            if kind == 1 and re.search(value, host):
                return True
            if kind == 2 and f".{host}".endswith(f".{value}"):
                return True
            if kind == 3 and host == value:
                return True
        return False


def _fields(data):
    """(field number, value) of a protocol buffer: an int or, for a length, the bytes. Fixed-size
    fields are skipped; reading stops at a cut."""
    at = 0
    while at < len(data):
        key, at = _varint(data, at)
        kind = key & 7
        if kind == 0:
            value, at = _varint(data, at)
        elif kind == 2:
            size, at = _varint(data, at)
            if at + size > len(data):
                return
            value, at = data[at : at + size], at + size
        elif kind in (1, 5):
            at += 8 if kind == 1 else 4
            continue
        else:
            return
        if at > len(data):
            return
        yield key >> 3, value


def _varint(data, at):
    """The value and the position after it; past the end for a cut one."""
    value = shift = 0
    while at < len(data):
        byte = data[at]
        value |= (byte & 127) << shift
        at, shift = at + 1, shift + 7
        if byte < 128:
            return value, at
    return value, len(data) + 1


class MrsSet:
    """A binary rule set: IP ranges, or a trie of reversed domain names."""

    def __init__(self, data):
        if data[:4] == b"\x28\xb5\x2f\xfd":
            data = subprocess.run(["zstd", "-dcq"], input=data, capture_output=True).stdout
        if data[:4] != b"MRS\x01":
            raise ValueError("not an MRS rule set")
        self.behaviour = "ipcidr" if data[4] == 1 else "domain"
        at = 4 + 1 + 8
        (reserved,) = struct.unpack_from(">Q", data, at)
        at += 8 + reserved + 1
        if self.behaviour == "ipcidr":
            (count,) = struct.unpack_from(">Q", data, at)
            at += 8
            self._ranges = []
            for _ in range(count):
                low, high = data[at : at + 16], data[at + 16 : at + 32]
                self._ranges.append((int.from_bytes(low, "big"), int.from_bytes(high, "big")))
                at += 32
        else:
            self._leaves, at = _words(data, at)
            shape, at = _words(data, at)
            (count,) = struct.unpack_from(">Q", data, at)
            self._labels = data[at + 8 : at + 8 + count]
            self._ends = [64 * at + bit for at, word in enumerate(shape) for bit in _set_bits(word)]

    def matches(self, host, address):
        if self.behaviour == "ipcidr":
            if not address:
                return False
            value = ipaddress.ip_address(address)
            if value.version == 4:
                value = ipaddress.IPv6Address(f"::ffff:{value}")
            return any(low <= int(value) <= high for low, high in self._ranges)
        name, node = host[::-1].encode(), 0
        for byte in name:
            if byte == ord(".") and self._has_wildcard_below(node):
                return True
            node = self._child(node, byte)
            if node is None:
                return False
        return self._is_leaf(node)

    def _has_wildcard_below(self, node):
        """Whether `.+` follows: the name and every name below it are in the set."""
        if (node := self._child(node, ord("."))) is None:
            return False
        plus = self._child(node, ord("+"))
        return plus is not None and self._is_leaf(plus)

    def _child(self, node, byte):
        start = self._ends[node - 1] + 1 if node else 0
        first = start - node  # The index of the node's first child edge among all edges.
        for edge in range(first, first + self._ends[node] - start):
            if self._labels[edge] == byte:
                return edge + 1
        return None

    def _is_leaf(self, node):
        word = node // 64
        return word < len(self._leaves) and bool(self._leaves[word] >> (node % 64) & 1)


def _set_bits(word):
    while word:
        low = word & -word
        yield low.bit_length() - 1
        word ^= low


def _words(data, at):
    (count,) = struct.unpack_from(">Q", data, at)
    at += 8
    return list(struct.unpack_from(f">{count}Q", data, at)), at + 8 * count
