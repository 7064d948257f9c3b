"""Generated configurations, judged by the engine and read back by a second reader."""

import base64
import itertools
import json

import pytest
import yaml

from lab import driver
from lab.engine.config import read_config
from lab.verdicts import judged

KEY = base64.b64encode(bytes(32)).decode()
UUID = "00000000-0000-4000-8000-000000000000"
RUN_MODES = [dns + way for dns in ("redir-host", "fake-ip") for way in ("", "-tun", "-mix")]
WARP_MODES = ["warp_over_proxy", "proxy_over_warp", "warp_in_warp"]


def node(name, kind="trojan", *, tls=None, extra=None, **settings):
    return {
        "id": name,
        "name": name,
        "server": "node.example",
        "port": 443,
        "protocol": {"type": kind, "uuid": UUID, "password": "secret", **settings},
        "tls": tls or {},
        "extra": extra or {},
    }


REALITY = {"enabled": True, "reality": {"public_key": KEY[:43], "short_id": "0123"}}
EVERY_PROTOCOL = [
    node("ws", "vmess", transport_type="websocket", path="/", headers={"Host": "h.example"}),
    node("h2", "vmess", transport_type="http2", host="h.example", tls={"enabled": True}),
    node("reality", "vless", flow="xtls-rprx-vision", tls=REALITY),
    node("upgrade", "vless", transport_type="httpupgrade", path="/", host="h.example"),
    node("grpc", "trojan", transport_type="grpc", service_name="s"),
    node(
        "ss",
        "shadowsocks",
        method="aes-128-gcm",
        extra={"plugin": "obfs", "plugin-opts": {"mode": "http", "host": "h.example"}},
    ),
    node("ssr", "ssr", method="aes-256-cfb", protocol="origin", obfs="plain"),
    node("hy2", "hysteria2", obfs="salamander", obfs_password="o", extra={"ports": "1000-2000"}),
    node("tuic", "tuic", congestion="bbr"),
    node(
        "wg",
        "wireguard",
        private_key=KEY,
        peer_public_key=KEY,
        pre_shared_key=KEY,
        extra={"ip": "10.0.0.2/32"},
    ),
    node("anytls", "anytls"),
    node("refused", "shadowtls", version=3),
]

WARP = {
    "type": "warp",
    "server": "198.51.100.1",
    "port": 2408,
    "private_key": KEY,
    "peer_public_key": KEY,
    "local_address": ["172.16.0.2/32"],
    "reserved": [1, 2, 3],
}
EXITS = [None, WARP, *({"type": t, "server": "e.example", "port": 80} for t in ("http", "socks5"))]

FRONT = [node("front-1"), node("front-2"), node("front-bad", "shadowtls", version=3), node("PROXY")]
PRE_PROXIES = [{}, {"preproxy_port": 7000, "pre_proxy_nodes": FRONT}]

TEMPLATE = {
    "groups": [
        {"name": "Video", "proxies": ["Auto", "$app_name", "front-1", "front-bad", "Video"]},
        {"name": "Auto", "type": "url-test", "proxies": ["/./", "Video"]},
    ],
    "body": json.dumps(
        {
            "rules": ["DOMAIN,a,Video", "DOMAIN,b,Auto", "SUB-RULE,(NETWORK,tcp),tcp"],
            "sub-rules": {"tcp": ["DOMAIN,c,Telegram", "RULE-SET,gone,DIRECT"]},
        }
    ),
}
LIST = {"body": "a.example\nUSER-AGENT,x\nIP-CIDR,x\nDOMAIN,b,gone\nAND,((RULE-SET,gone)),DIRECT"}
RULE_SET = {"url": "https://rules.example/a.mrs"}
REMOTES = [[], [TEMPLATE, LIST, RULE_SET], [{**TEMPLATE, "strategy": "replaceAll"}, RULE_SET]]

DNS = json.dumps({"enabled": True, "servers": [{"address": "2001:db8::53", "proto": "tls"}]})

HOSTILE = [
    *"null Null ~ true off No y 1e3 0123 0x1F 1_000 12:30 .inf 2026-01-01 * &a !b << = -".split(),
    *"DIRECT PROXY GLOBAL CUSTOM-EXIT PreProxy-Auto twin twin twin a,b a: #a [a] {a} 'a' ?".split(),
    *['"a" \\n', "a: b", "a #b", "- a", "| a", "a\nb", "a\r\tb", "a\0\x7f\x85b", "a\u2028b"],
    *["\ufeffa", "a\uffff", " padded ", "", "🇭🇰 香港", "📺 流媒体", "📂 off", "word " * 300],
]


@pytest.fixture
def generate(sandbox):
    def run(requests):
        done = sandbox.run(driver("generator_driver"), stdin=json.dumps(requests))
        return json.loads(done.stdout)

    return run


def test_every_mode_and_protocol_is_accepted(sandbox, generate):
    requests = [
        {
            "nodes": EVERY_PROTOCOL,
            "engine_work_dir": "/tmp/mihomo",
            "dns_listen_port": 1053,
            "run_mode": run_mode,
            "mode": mode,
            "dns_config": dns,
        }
        for run_mode, mode, dns in itertools.product(
            [None, *RUN_MODES], ["rule", "global", "direct"], [None, DNS]
        )
    ]
    for text in generate(requests):
        config = judged(sandbox, text, "/tmp/mihomo")
        assert list(config.proxies) == [entry["name"] for entry in EVERY_PROTOCOL[:-1]]


@pytest.mark.parametrize("warp_mode", WARP_MODES)
def test_every_chain_is_accepted(sandbox, generate, warp_mode):
    requests = [
        {
            "nodes": nodes,
            "warp_mode": warp_mode,
            "custom_exit": custom_exit,
            "custom_exit2": second,
            "remote": remote,
            "engine_work_dir": "/tmp/mihomo",
            **pre_proxy,
        }
        for nodes, custom_exit, second, pre_proxy, remote in itertools.product(
            [[], [node("tcp"), node("udp", "tuic")]], EXITS, [None, WARP], PRE_PROXIES, REMOTES
        )
        if nodes or custom_exit or pre_proxy
    ]
    texts = generate(requests)
    for text in set(texts):
        judged(sandbox, text, "/tmp/mihomo")
    assert generate(requests) == texts


def test_hostile_texts_are_read_back_as_they_went_in(sandbox, generate):
    labels = [{"_label": text, "domain": [text], "port": [text]} for text in HOSTILE]
    sandbox.write("/tmp/user_rules.json", json.dumps({"rules": labels}))
    headers = {text: text for text in HOSTILE}
    options = {"numbers": [1e20, 0.5, 2.0, -1], "nested": [[], {}, [[None, True]], [{"a": {}}]]}
    plugin = {"plugin": "other", "plugin-opts": options}
    request = {
        "nodes": [
            node("headers", transport_type="websocket", path="", headers=headers),
            node("options", "shadowsocks", method="none", extra=plugin),
            *(node(text, password=text) for text in HOSTILE),
        ],
        "engine_work_dir": "/tmp/mihomo",
        "direct_domains": HOSTILE,
        "preproxy_port": 7000,
        "pre_proxy_nodes": [node(text) for text in HOSTILE],
        "remote": [
            {
                "groups": [{"name": text, "proxies": HOSTILE} for text in HOSTILE],
                "body": json.dumps({"rules": [f"DOMAIN,a,{text}" for text in HOSTILE]}),
            }
        ],
    }
    [text] = generate([request])

    document = yaml.safe_load(text)
    assert document == read_config(text).document
    with_headers, with_options, *proxies = document["proxies"]
    assert with_headers["ws-opts"]["headers"] == headers
    assert with_options["plugin-opts"] == options
    for given, proxy in zip(HOSTILE, proxies[: len(HOSTILE)], strict=True):
        assert proxy["password"] == given
        assert proxy["name"].startswith(given.removeprefix("PreProxy-"))


def test_dns_servers_are_repaired_where_certain_and_else_left_out_one_at_a_time(sandbox, generate):
    unbracketed, two_ports = "tls://2606:4700:4700::1111", "1.1.1.1:53:53"
    dns = {
        "enabled": True,
        "fakeip_range": "fd00::/8",
        "servers": [{"address": unbracketed}, {"address": two_ports}, {"address": "9.9.9.9"}],
        "proxy_server_nameservers": [unbracketed, two_ports, "8.8.8.8"],
        "nameserver_policy": [
            {"pattern": "a.example", "server": unbracketed},
            {"pattern": "b.example", "server": two_ports},
        ],
    }
    [text] = generate([{"nodes": [node("n")], "dns_config": json.dumps(dns),
                        "engine_work_dir": "/tmp/mihomo"}])
    section = judged(sandbox, text, "/tmp/mihomo").document["dns"]

    servers = [*section["nameserver"], *section.get("fallback", []),
               *section["proxy-server-nameserver"], *section["nameserver-policy"].get("a.example", [])]
    assert all("53:53" not in server for server in servers), servers
    repaired = [server for server in servers if "2606:" in server]
    assert len(repaired) == 3 and all("//[2606:4700:4700::1111]#" in s for s in repaired), servers
    assert "b.example" not in section["nameserver-policy"]
    assert "8.8.8.8#DIRECT" in section["proxy-server-nameserver"]
    assert any(server.startswith("9.9.9.9#") for server in servers)
    assert section["fake-ip-range"] == "198.18.0.0/16"
