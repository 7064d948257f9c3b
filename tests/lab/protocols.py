"""The proxy protocols that a provider's nodes speak.

Each one says how a provider writes a `Node` of its kind, as a share link and as an entry of a Clash
document, and how a real engine serves it: its entry in that engine's `listeners` (see
node_servers.py). Where the protocol needs TLS, the server has a certificate of the lab's authority,
which the router trusts.
"""

import base64
import dataclasses
import json
import urllib.parse

from . import certificates


def _quoted(text):
    return urllib.parse.quote(text, safe="")


def _link(scheme, user, node, **query):
    host = f"[{node.server}]" if ":" in node.server else node.server
    parameters = f"?{urllib.parse.urlencode(query)}" if query else ""
    return f"{scheme}://{user}@{host}:{node.port}{parameters}#{_quoted(node.name)}"


@dataclasses.dataclass(frozen=True)
class Transport:
    """What carries a VMess, VLESS or Trojan stream: "ws" with a path, or "grpc" with a service."""

    network: str
    path: str

    def query(self):
        key = "path" if self.network == "ws" else "serviceName"
        return {"type": self.network, key: self.path}

    def clash(self):
        if self.network == "ws":
            return {"network": "ws", "ws-opts": {"path": self.path}}
        return {"network": "grpc", "grpc-opts": {"grpc-service-name": self.path}}

    def listener(self):
        return {"ws-path" if self.network == "ws" else "grpc-service-name": self.path}


class Protocol:
    """One kind of node. `kind` is the type of its Clash entry and `listener_kind` of its server."""

    kind = listener_kind = None
    tls = False

    def __str__(self):
        return self.kind

    def link(self, node):
        raise NotImplementedError

    def settings(self, node):
        """The members of the node's Clash entry that its protocol has."""
        raise NotImplementedError

    def server_settings(self, node):
        """The members of its server's listener that its protocol has."""
        raise NotImplementedError

    def clash(self, node):
        return {"name": node.name, "type": self.kind, "server": node.server, "port": node.port,
                **self.settings(node)}

    def listener(self, node, address):
        """Its server's entry in `listeners`, but for the name."""
        entry = {"type": self.listener_kind, "listen": address, "port": node.port,
                 **self.server_settings(node)}
        if self.tls:
            entry["certificate"], entry["private-key"] = certificates.server_pair(node.server)
        return entry


class Streamed(Protocol):
    """A protocol whose stream goes over TCP, or over a `Transport`."""

    def __init__(self, transport=None):
        self.transport = transport

    def __str__(self):
        return self.kind + (f"-{self.transport.network}" if self.transport else "")

    def query(self):
        """The transport's part of a share link's query."""
        return self.transport.query() if self.transport else {}

    def clash(self, node):
        return super().clash(node) | (self.transport.clash() if self.transport else {})

    def listener(self, node, address):
        return super().listener(node, address) | (
            self.transport.listener() if self.transport else {})


class Trojan(Streamed):
    kind = listener_kind = "trojan"
    tls = True

    def link(self, node):
        return _link("trojan", _quoted(node.password), node, **self.query())

    def settings(self, node):
        return {"password": node.password}

    def server_settings(self, node):
        return {"users": [{"username": "customer", "password": node.password}]}


class Shadowsocks(Protocol):
    """A 2022 cipher takes a key in Base64 for a password, which a link writes in the clear."""

    kind, listener_kind = "ss", "shadowsocks"

    def __init__(self, cipher):
        self.cipher = cipher

    def __str__(self):
        return f"ss-{self.cipher}"

    def link(self, node):
        if self.cipher.startswith("2022-"):
            return _link("ss", f"{_quoted(self.cipher)}:{_quoted(node.password)}", node)
        user = base64.urlsafe_b64encode(f"{self.cipher}:{node.password}".encode()).decode()
        return _link("ss", user.rstrip("="), node)

    def settings(self, node):
        return {"cipher": self.cipher, "password": node.password, "udp": True}

    server_settings = settings


class Vmess(Streamed):
    kind = listener_kind = "vmess"

    def link(self, node):
        network, path = (self.transport.network, self.transport.path) if self.transport else (
            "tcp", "")
        entry = {"v": "2", "ps": node.name, "add": node.server, "port": str(node.port),
                 "id": node.uuid, "aid": "0", "scy": "auto", "net": network, "type": "none",
                 "path": path, "tls": ""}
        text = json.dumps(entry, ensure_ascii=False)
        return "vmess://" + base64.b64encode(text.encode()).decode()

    def settings(self, node):
        return {"uuid": node.uuid, "alterId": 0, "cipher": "auto"}

    def server_settings(self, node):
        return {"users": [{"username": "customer", "uuid": node.uuid, "alterId": 0}]}


class Vless(Streamed):
    kind = listener_kind = "vless"
    tls = True

    def link(self, node):
        return _link("vless", node.uuid, node, encryption="none", security="tls", **self.query())

    def settings(self, node):
        return {"uuid": node.uuid, "tls": True}

    def server_settings(self, node):
        return {"users": [{"username": "customer", "uuid": node.uuid}]}


class Tuic(Protocol):
    """Version 5, which has a user's UUID and password."""

    kind = listener_kind = "tuic"
    tls = True

    def link(self, node):
        return _link("tuic", f"{node.uuid}:{_quoted(node.password)}", node,
                     congestion_control="bbr", alpn="h3")

    def settings(self, node):
        return {"uuid": node.uuid, "password": node.password, "alpn": ["h3"],
                "congestion-controller": "bbr"}

    def server_settings(self, node):
        return {"users": {node.uuid: node.password}, "congestion-controller": "bbr"}


class PasswordOverTls(Protocol):
    """A protocol whose user is known by a password alone, with a link of the form that Trojan's
    has."""

    tls = True

    def link(self, node):
        return _link(self.kind, _quoted(node.password), node)

    def settings(self, node):
        return {"password": node.password}

    def server_settings(self, node):
        return {"users": {"customer": node.password}}


class Hysteria2(PasswordOverTls):
    kind = listener_kind = "hysteria2"


class AnyTls(PasswordOverTls):
    kind = listener_kind = "anytls"


TROJAN = Trojan()
