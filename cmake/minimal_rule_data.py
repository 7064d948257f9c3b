"""Writes the smallest useful rule sets and geo databases into the directory given.

With them the engine starts and keeps private addresses and .cn names direct, and little else.
"""

import ipaddress
import struct
import sys
from pathlib import Path

CHINESE_RANGE = "223.5.5.0/24"
PRIVATE_RANGES = ["10.0.0.0/8", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12", "192.168.0.0/16",
                  "fc00::/7", "fe80::/10"]
NO_ADVERTISER = "ads.invalid"  # The engine refuses an empty set.


def number(value):
    return struct.pack(">Q", value)


def mrs(behavior, payload):
    """A rule set of one rule, as a zstd frame of one uncompressed block."""
    body = b"MRS\x01" + bytes([behavior]) + number(1) + number(0) + b"\x01" + payload
    block_header = (len(body) << 3 | 1).to_bytes(3, "little")
    return b"\x28\xb5\x2f\xfd\x20" + bytes([len(body)]) + block_header + body


def range_mrs(text):
    network = ipaddress.IPv4Network(text)
    mapped = bytes(10) + b"\xff\xff"
    return mrs(1, number(1) + mapped + network[0].packed + mapped + network[-1].packed)


def suffix_mrs(domain):
    """The trie is a single chain, in which the domain and "+." with the domain both end."""
    labels = f"+.{domain}"[::-1].encode()
    leaves = 1 << len(domain) | 1 << len(labels)
    shape = int("1" + "10" * len(labels), 2)
    words = number(1) + number(leaves) + number(1) + number(shape)
    return mrs(0, words + number(len(labels)) + labels)


def maxmind_field(kind, size, content):
    return bytes([kind << 5 | size] if kind < 8 else [size, kind - 7]) + content


def maxmind_text(text):
    return maxmind_field(2, len(text), text.encode())


def maxmind_database(ranges_by_code):
    tree, data = [[None, None]], b""  # A record is a node's number, (offset in data,) or None.
    for code, ranges in ranges_by_code.items():
        for network in map(ipaddress.ip_network, ranges):
            length = 128 - network.max_prefixlen + network.prefixlen
            *path, last = map(int, f"{int(network[0]):0128b}"[:length])
            node = tree[0]
            for bit in path:
                if node[bit] is None:
                    node[bit] = len(tree)
                    tree.append([None, None])
                node = tree[node[bit]]
            node[last] = (len(data),)
        data += maxmind_text(code)

    def record(target):
        if isinstance(target, tuple):
            target = len(tree) + 16 + target[0]
        return (len(tree) if target is None else target).to_bytes(3, "big")

    metadata = {
        "binary_format_major_version": maxmind_field(5, 1, b"\x02"),
        "binary_format_minor_version": maxmind_field(5, 0, b""),
        "build_epoch": maxmind_field(9, 1, b"\x01"),
        "database_type": maxmind_text("Meta-geoip0"),
        "description": maxmind_field(7, 1, maxmind_text("en") + maxmind_text("minimal")),
        "ip_version": maxmind_field(5, 1, b"\x06"),
        "languages": maxmind_field(11, 0, b""),
        "node_count": maxmind_field(6, 4, struct.pack(">I", len(tree))),
        "record_size": maxmind_field(5, 1, bytes([24])),
    }
    pairs = b"".join(maxmind_text(key) + value for key, value in metadata.items())
    return (b"".join(record(target) for node in tree for target in node) + bytes(16) + data
            + b"\xab\xcd\xefMaxMind.com" + maxmind_field(7, len(metadata), pairs))


def geosite_database(suffix_by_code):
    def field(tag, content):
        return bytes([tag << 3 | 2, len(content)]) + content

    def site(code, suffix):
        return field(1, code.encode()) + field(2, b"\x08\x02" + field(2, suffix.encode()))

    return b"".join(field(1, site(*entry)) for entry in suffix_by_code.items())


def main(directory):
    files = {
        "geoip-cn.mrs": range_mrs(CHINESE_RANGE),
        "geosite-cn.mrs": suffix_mrs("cn"),
        "geosite-category-ads-all.mrs": suffix_mrs(NO_ADVERTISER),
        "geoip.metadb": maxmind_database({"cn": [CHINESE_RANGE], "private": PRIVATE_RANGES}),
        "geosite.dat": geosite_database(
            {"CN": "cn", "PRIVATE": "lan", "CATEGORY-ADS-ALL": NO_ADVERTISER}),
    }
    directory.mkdir(parents=True, exist_ok=True)
    for name, content in files.items():
        (directory / name).write_bytes(content)


if __name__ == "__main__":
    main(Path(sys.argv[1]))
