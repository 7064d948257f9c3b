"""What a panel knows of its one customer, and the subscription documents it makes of that."""

import base64
import dataclasses
import json

from ..protocols import TROJAN

GIB = 1 << 30


@dataclasses.dataclass
class Account:
    email: str = "alice@example.com"
    password: str = "c0rrect h+rse:&=密"  # Breaks under a careless encoding.
    token: str = "5ub70ken9f2c41d8a6e3b7"  # In the subscription's address.
    uuid: str = "6f1c2a9e-3b7d-4c58-9e21-0a4d5b6c7e8f"
    id: int = 7
    plan: str = "Pro"  # None: the account has no subscription.
    plan_id: int = 3
    balance: int = 1250  # In hundredths.
    upload: int = 2 * GIB
    download: int = 8 * GIB
    total: int = 100 * GIB
    expires: int = 4102444800  # Unix time; None for never.
    reset_day: int = 12
    online: int = 2
    device_limit: int = 5


@dataclasses.dataclass
class Node:
    """A node of a provider, by default a Trojan one. See protocols.py for the others."""

    name: str
    server: str
    port: int = 443
    password: str = "n0de-5ecret-41d8"
    rate: float = 1
    protocol: object = TROJAN
    uuid: str = "0e5b7c1d-2f3a-4b6c-8d9e-1a2b3c4d5e6f"  # For the protocols that name a user so.

    @property
    def link(self):
        return self.protocol.link(self)

    @property
    def clash(self):
        """Its entry in a Clash document."""
        return self.protocol.clash(self)


def default_nodes():
    return [
        Node("🇭🇰 香港 01", "hk.example.net"),
        Node("🇯🇵 日本 01", "jp.example.net", rate=1.5),
        Node("🇺🇸 美国 01", "us.example.net", rate=0.5),
    ]


def link_document(nodes):
    return base64.b64encode("".join(node.link + "\r\n" for node in nodes).encode()).decode()


def clash_document(nodes):
    return "proxies:\n" + "".join(
        f"  - {json.dumps(node.clash, ensure_ascii=False)}\n" for node in nodes)
