"""The geo databases in the engine's working directory: which exist, and geosite.dat's codes."""

import functools
import os

MAXMIND_MARKER = b"\xab\xcd\xefMaxMind.com"


def find(directory, name):
    """The path of the file the engine reads for `name` (its case is free), or None."""
    try:
        entries = os.listdir(directory)
    except OSError:
        return None
    found = [entry for entry in entries if entry.lower() == name.lower()]
    return os.path.join(directory, found[0]) if found else None


def holds_maxmind(path):
    """Whether the file is a MaxMind database: its metadata marker lies near the end."""
    try:
        with open(path, "rb") as file:
            file.seek(max(0, os.path.getsize(path) - 128 * 1024))
            return MAXMIND_MARKER in file.read()
    except (OSError, TypeError):
        return False


def geosite_codes(path):
    """The upper-case codes of a geosite.dat; a truncated file yields the codes before the cut."""
    with open(path, "rb") as file:
        return _codes(file.read(), os.stat(path).st_mtime_ns)


@functools.lru_cache(maxsize=8)
def _codes(data, _stamp):
    codes = set()
    for tag, entry in _fields(data):
        if tag == 1:  # GeoSiteList.entry: a GeoSite, whose field 1 is its code.
            codes.update(value.decode(errors="replace").upper()
                         for inner, value in _fields(entry) if inner == 1)
    return frozenset(codes)


def _fields(data):
    """The length-delimited fields of a protobuf message, as (number, bytes); others skipped."""
    at = 0
    while at < len(data):
        key, at = _varint(data, at)
        kind = key & 7
        if kind == 2:
            length, at = _varint(data, at)
            if at + length > len(data):
                return
            yield key >> 3, data[at:at + length]
            at += length
        elif kind == 0:
            _, at = _varint(data, at)
        elif kind in (1, 5):
            at += 8 if kind == 1 else 4
        else:
            return


def _varint(data, at):
    value = shift = 0
    while at < len(data):
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, at
    return value, len(data) + 1
