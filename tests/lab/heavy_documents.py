"""Subscription documents that are small in bytes and large in memory, as a hostile server sends them.

Each is well under the caps on bytes and nodes; what grows is what the reader would build."""

import json

NODE = "{name: n%d, type: ss, server: n%d.example.net, port: 443, cipher: aes-128-gcm, password: p"


def many_keys(count):
    """A flow mapping of `count` short keys."""
    return "{" + ", ".join(f"{n:x}: 0" for n in range(count)) + "}"


def json_object_of_many_keys(count=399_000):
    """One node whose `smux` is a JSON object of `count` keys."""
    keys = ",".join(f'"{n:x}":0' for n in range(count))
    node = {"name": "n", "type": "ss", "server": "n.example.net", "port": 443,
            "cipher": "aes-128-gcm", "password": "p"}
    return json.dumps({"proxies": [node]})[:-3] + f', "smux": {{{keys}}}}}]}}'


def aliased_values(nodes=3000, keys=170):
    """`nodes` nodes whose `smux` is the one anchored mapping of `keys` keys."""
    return (f"big: &big {many_keys(keys)}\nproxies:\n" +
            "".join(f"  - {NODE % (n, n)}, smux: *big}}\n" for n in range(nodes)))


def merged_values(nodes=3000, keys=170):
    """`nodes` nodes that each merge one anchored node with `keys` keys besides."""
    base = (NODE % (0, 0)).replace("name: n0, ", "") + ", " + many_keys(keys)[1:]
    return (f"base: &base {base}\nproxies:\n" +
            "".join(f"  - {{<<: *base, name: n{n}}}\n" for n in range(nodes)))


def one_large_value(keys=390_000):
    """One node whose `smux` has `keys` keys."""
    return f"proxies:\n  - {NODE % (0, 0)}, smux: {many_keys(keys)}}}\n"


# name, document
DOCUMENTS = [
    ("a JSON object of 399,000 keys", json_object_of_many_keys),
    ("3,000 nodes with an alias of 170 keys", aliased_values),
    ("3,000 nodes that merge 170 keys", merged_values),
    ("one node with 390,000 keys", one_large_value),
]
