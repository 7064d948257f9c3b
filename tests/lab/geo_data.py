"""The public hosts of rule sets and geo databases, with files that pass for the real ones."""

import importlib.util
import json

from .locations import REPOSITORY
from .web import Response

MIB = 1 << 20
DIR = "/etc/openwrt/mihomo"
MIRRORS = ["gh-proxy.com", "ghproxy.net", "gh.llkk.cc", "ghfast.top"]
DIRECT = "github.com"
RELEASES = "/MetaCubeX/meta-rules-dat/releases/download/latest"


def minimal_rule_data():
    """The build's writer of the smallest rule data, as a module."""
    spec = importlib.util.spec_from_file_location(
        "minimal_rule_data", REPOSITORY / "cmake" / "minimal_rule_data.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def maxmind_database(size):
    """One that a real engine opens, as large as a published one: the padding is data that no
    record points at, so the metadata stays at the end, where readers look for it."""
    database = minimal_rule_data().maxmind_database({"private": ["10.0.0.0/8"]})
    records, marker, metadata = database.rpartition(b"\xab\xcd\xefMaxMind.com")
    return records.ljust(size - len(marker) - len(metadata), b"\0") + marker + metadata


def rule_set(size):
    """An MRS header and padding, as a zstd frame of uncompressed blocks."""
    body, step = b"MRS\x01".ljust(size, b"\0"), 1 << 16
    frame = b"\x28\xb5\x2f\xfd\x00\x58"
    for start in range(0, size, step):
        block = body[start:start + step]
        frame += (len(block) << 3 | (start + step >= size)).to_bytes(3, "little") + block
    return frame


def rule_set_asking_for(window, size):
    """A rule set of the one range 192.0.2.0/24 that unpacks to `size` bytes, most of them a block
    that readers pass over, from a zstd frame of a few kilobytes that asks for a `window` of memory
    to unpack it in (a power of two)."""
    def number(value):
        return value.to_bytes(8, "big")

    def address(last_byte):
        return bytes(10) + b"\xff\xff\xc0\x00\x02" + bytes([last_byte])

    head = b"MRS\x01\x01" + number(1)
    tail = b"\x01" + number(1) + address(0) + address(255)
    reserved = size - len(head) - 8 - len(tail)
    block = 1 << 17

    def header(length, kind, last=False):
        return (length << 3 | kind << 1 | last).to_bytes(3, "little")

    frame = b"\x28\xb5\x2f\xfd\x00" + bytes([(window.bit_length() - 11) << 3])
    frame += header(len(head) + 8, 0) + head + number(reserved)
    for start in range(0, reserved, block):
        frame += header(min(block, reserved - start), 1) + b"\0"
    return frame + header(len(tail), 0, last=True) + tail


# By name in the engine's directory.
PATHS = {
    "geosite-cn.mrs": "/MetaCubeX/meta-rules-dat/raw/meta/geo/geosite/cn.mrs",
    "geoip-cn.mrs": "/MetaCubeX/meta-rules-dat/raw/meta/geo/geoip/cn.mrs",
    "geoip.metadb": f"{RELEASES}/geoip.metadb",
    "ASN.mmdb": f"{RELEASES}/GeoLite2-ASN.mmdb",
}
FILES = {
    "geosite-cn.mrs": rule_set(400_000),
    "geoip-cn.mrs": rule_set(20_000),
    "geoip.metadb": maxmind_database(6 * MIB),
    "ASN.mmdb": maxmind_database(4 * MIB),
}
WEB_PAGE = "<html>".ljust(7 * MIB)


def geo_host(lab, name, answers=None):
    """A mirror or the site itself. It serves `FILES`, but for the names in `answers`."""
    host = lab.web_host(name)
    prefix = "" if name == DIRECT else f"/https://{DIRECT}"
    host.serve(f"{prefix}{RELEASES}/geosite.dat", Response(b"\n", 206))  # Asked for by the probe.
    for file, answer in (FILES | (answers or {})).items():
        host.serve(prefix + PATHS[file], answer)
    return host


def holds(lab, name):
    return lab.path(f"{DIR}/{name}").read_bytes() == FILES[name]


def names(lab):
    return sorted(file.name for file in lab.path(DIR).iterdir())


def manifest(lab):
    return json.loads(lab.read(f"{DIR}/geodata_meta.json"))


def downloads(host):
    return [request for request in host.requests if request.headers["Range"] is None]
