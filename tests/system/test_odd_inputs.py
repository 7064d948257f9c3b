"""One odd input beside one good node: the engine takes the document, and what is left out is logged.

Each row is an odd subscription node, remote rule, template group, DNS setting, custom exit or
geo reference, among them each of the engine's recorded refusals that such input can reach. The
engine's `-t` judges each document: the real one under `--engine`.
"""

import base64
import json

import pytest

from lab import driver
from lab.verdicts import judged

KEY = base64.b64encode(bytes(32)).decode()
REALITY_KEY = base64.urlsafe_b64encode(bytes(32)).decode().rstrip("=")
WORK_DIR = "/tmp/mihomo"
GOOD = "good"


def node(name, kind, *, tls=None, extra=None, **settings):
    return {
        "id": name,
        "name": name,
        "server": "198.51.100.7",
        "port": 8388,
        "protocol": {"type": kind, "password": "pw", **settings},
        "tls": tls or {},
        "extra": extra or {},
    }


def ss(cipher, password="pw", **extra):
    return node("x", "shadowsocks", method=cipher, password=password, extra=extra)


def hy2(extra=None, **settings):
    return node("x", "hysteria2", extra=extra, **settings)


def wireguard(extra=None, **keys):
    return node("x", "wireguard", **{"private_key": KEY, "peer_public_key": KEY, **keys},
                extra={"ip": "10.0.0.2/32"} if extra is None else extra)


def vless(**reality):
    tls = {"enabled": True, "reality": {"public_key": REALITY_KEY, **reality}}
    return node("x", "vless", uuid="00000000-0000-4000-8000-000000000000", tls=tls)


# Id, the odd node, what the log says, whether the node stays (repaired or with a key dropped).
NODES = [
    ("ss-cipher-unknown", ss("aes-999-gcm"), "cipher=aes-999-gcm", False),
    ("ss-cipher-upper", ss("AES-128-GCM"), "cipher='AES-128-GCM' 归一为 aes-128-gcm", True),
    ("ss-cipher-stream-refused", ss("rc4"), "cipher=rc4", False),
    ("ss-cipher-chacha20-poly1305", ss("chacha20-poly1305"), "cipher=chacha20-poly1305", False),
    ("ss-cipher-plain", ss("plain"), "cipher=plain", False),
    ("ss-2022-short-key", ss("2022-blake3-aes-128-gcm", "c2hvcnQ="), "定长 base64 PSK", False),
    ("ss-smux-protocol-bad", ss("aes-128-gcm", smux={"enabled": True, "protocol": "bogus"}),
     "透传字段 smux 取值非法", True),
    ("ssr-aead-cipher", node("x", "ssr", method="aes-128-gcm", protocol="origin", obfs="plain"),
     "cipher=aes-128-gcm mihomo 不支持", False),
    ("ssr-cipher-salsa20", node("x", "ssr", method="salsa20", protocol="origin", obfs="plain"),
     "cipher=salsa20", False),
    ("ssr-obfs-unknown", node("x", "ssr", method="aes-256-cfb", obfs="bogus"), "obfs=bogus", False),
    ("vmess-cipher-unknown", node("x", "vmess", uuid="u", security="bogus"), "归一为 auto", True),
    ("vless-reality-key-bad", vless(public_key="!!"), "REALITY public-key 非法", False),
    ("vless-reality-short-id-bad", vless(short_id="xyz"), "REALITY short-id 非法", False),
    ("hy2-obfs-gecko", hy2(obfs="gecko", obfs_password="o"), "obfs='gecko'", False),
    ("hy2-obfs-unknown", hy2(obfs="bogus", obfs_password="o"), "obfs='bogus'", False),
    ("hy2-hop-range-text", hy2({"ports": "20000-30000", "hop-interval": "15-30"}),
     "透传字段 hop-interval 取值非法", True),
    ("hy2-hop-seconds-text", hy2({"hop-interval": "30s"}), "透传字段 hop-interval 取值非法", True),
    ("hy2-ports-bad", hy2({"ports": "20000-abc"}), "透传字段 ports 取值非法", True),
    ("hy2-ports-negative", hy2({"ports": -5}), "透传字段 ports 取值非法", True),
    ("hy2-ports-fraction", hy2({"ports": 1.5}), "透传字段 ports 取值非法", True),
    ("ss-smux-enabled-text", ss("aes-128-gcm", smux={"enabled": "yes"}), "透传字段 smux 取值非法",
     True),
    ("ss-smux-padding-text", ss("aes-128-gcm", smux={"enabled": True, "padding": "yes"}),
     "透传字段 smux 取值非法", True),
    ("ss-smux-connections-text", ss("aes-128-gcm", smux={"enabled": True, "max-connections": "four"}),
     "透传字段 smux 取值非法", True),
    ("ss-smux-brutal-text", ss("aes-128-gcm", smux={"enabled": True, "brutal-opts": "fast"}),
     "透传字段 smux 取值非法", True),
    ("ss-v2ray-mux-text", ss("aes-128-gcm", plugin="v2ray-plugin",
                             **{"plugin-opts": {"mode": "websocket", "mux": "yes"}}),
     "plugin-opts.mux 取值非法", False),
    ("ss-v2ray-tls-text", ss("aes-128-gcm", plugin="v2ray-plugin",
                             **{"plugin-opts": {"mode": "websocket", "tls": "true"}}),
     "plugin-opts.tls 取值非法", False),
    ("ss-obfs-host-list", ss("aes-128-gcm", plugin="obfs",
                             **{"plugin-opts": {"mode": "tls", "host": ["a", "b"]}}),
     "plugin-opts.host 取值非法", False),
    ("ss-shadow-tls-version-word", ss("aes-128-gcm", plugin="shadow-tls",
                                      **{"plugin-opts": {"host": "h", "version": "two"}}),
     "plugin-opts.version 取值非法", False),
    ("ss-restls-version-hint-bad",
     ss("aes-128-gcm", plugin="restls",
        **{"plugin-opts": {"host": "h", "password": "p", "version-hint": "tls9"}}),
     "plugin-opts 不完整", False),
    ("wg-no-private-key", wireguard(private_key=""), "private-key 为空", False),
    ("wg-public-key-bad", wireguard(peer_public_key="short"), "public-key 不是合法 base64", False),
    ("wg-no-ip", wireguard(extra={}), "缺可用的本地接口地址", False),
    # The engine's test panics on these rather than refusing them.
    ("wg-workers-negative", wireguard(extra={"ip": "10.0.0.2/32", "workers": -2}),
     "WG workers=-2", True),
    ("wg-workers-negative-text", wireguard(extra={"ip": "10.0.0.2/32", "workers": "-2"}),
     "WG workers=", True),
]


def remote(*rules, groups=None, sub_rules=None, providers=None):
    body = {"rules": [*rules, f"DOMAIN,kept.example,{GOOD}"]}
    if sub_rules:
        body["sub-rules"] = sub_rules
    if providers:
        body["rule-providers"] = providers
    return {"remote": [{"body": json.dumps(body), **({"groups": groups} if groups else {})}]}


BAD_RULES = [
    "DSCP,64,DIRECT",
    "DSCP,ef,DIRECT",
    "IN-TYPE,BOGUS,DIRECT",
    "DOMAIN-REGEX,([,DIRECT",
    "DOMAIN-REGEX,(?P<n>a),DIRECT",
    "PROCESS-NAME-REGEX,\\Qa\\E,DIRECT",
    "DOMAIN-WILDCARD,*.a.example,DIRECT",
    "DOMAIN,a.example,nosuch",
    "RULE-SET,nosuch,DIRECT",
    "DOMAIN,a.example",
    "NETWORK,icmp,DIRECT",
    "SRC-PORT,http,DIRECT",
    "SRC-IP-CIDR,10.0.0.0/99,DIRECT",
    "SUB-RULE,(NETWORK,tcp),nosuch",
    "AND,((DOMAIN,a.example),(DSCP,99)),DIRECT",
    "OR,((DOMAIN,a.example),(IN-TYPE,BOGUS)),DIRECT",
    "NOT,((DOMAIN-REGEX,([)),DIRECT",
    "GEOSITE,no-such-code,DIRECT",
    "IP-ASN,13335,DIRECT",
]
RULES = [(rule, remote(rule), rule) for rule in BAD_RULES] + [
    (f"sub-rules {rule}", remote("SUB-RULE,(NETWORK,tcp),list",
                                 sub_rules={"list": [rule, "MATCH,DIRECT"]}), rule)
    for rule in ("DSCP,64,DIRECT", "AND,((DOMAIN,a.example),(IN-TYPE,BOGUS)),DIRECT")
]


PROVIDER = {"type": "http", "behavior": "domain", "url": "https://rules.example/web.yaml"}
RULES += [
    (f"provider-{key}-text", remote("RULE-SET,web,DIRECT", providers={"web": {**PROVIDER, key: value}}),
     f"远程规则集 web 的 {key} 取值")
    for key, value in [("interval", "1d"), ("size-limit", "10MB")]
]


def template(group, logged):
    name = group["name"]
    return (f"group-{logged}", remote(f"DOMAIN,g.example,{name}", groups=[group]),
            f"group={name} key={logged}")


URL_TEST = {"name": "G", "type": "url-test", "proxies": [GOOD], "url": "http://cp.example"}
GROUPS = [
    template({**URL_TEST, "interval": "5m"}, "interval"),
    template({**URL_TEST, "lazy": "yes"}, "lazy"),
    template({**URL_TEST, "timeout": "5s"}, "timeout"),
    template({**URL_TEST, "expected-status": "2xx"}, "expected-status"),
    template({"name": "G", "proxies": [GOOD], "hidden": "yes"}, "hidden"),
    template({"name": "G", "type": "load-balance", "proxies": [GOOD], "strategy": "bogus"},
             "strategy"),
]
GROUPS += [
    (f"group-{reason}", remote("DOMAIN,g.example,G", groups=groups), logged)
    for reason, groups, logged in [
        ("type-unknown", [{"name": "G", "type": "bogus", "proxies": [GOOD]}],
         "G(unsupported_type)"),
        ("member-unknown", [{"name": "G", "proxies": ["nosuch"]}], "group=G member=nosuch"),
        ("empty", [{"name": "G", "proxies": ["/^none$/"]}], "G(empty_after_filter)"),
        ("name-taken", [{"name": GOOD, "proxies": [GOOD]}, {"name": "G"}], "good(node_name_clash)"),
        ("loop", [{"name": "G", "proxies": ["H"]}, {"name": "H", "proxies": ["G"]}],
         "互相引用成环"),
    ]
]


def dns(**settings):
    return {"dns_config": json.dumps({"enabled": True, **settings})}


DNS = [
    ("dns-mode-misspelt", dns(mode="fakeip"), "DNS mode='fakeip'"),
    ("dns-fake-range-bad", dns(fakeip_range="bogus"), "fakeip_range='bogus'"),
    ("dns-filter-trailing-dot", dns(fakeip_filter=["+.example.com."]), "归一为 '+.example.com'"),
    ("dns-filter-empty-entry", dns(fakeip_filter=[""]), "fake-ip-filter 条目不是合法域名"),
    ("dns-filter-empty-label", dns(fakeip_filter=["a..b"]), "'a..b'"),
    ("dns-filter-geosite-missing", dns(fakeip_filter=["geosite:no-such-code"]),
     "entry=geosite:no-such-code"),
    ("dns-policy-key-empty-label",
     dns(nameserver_policy=[{"pattern": "+.a..b", "server": "223.5.5.5"}]), "'+.a..b'"),
    ("dns-policy-unknown-ruleset",
     dns(nameserver_policy=[{"pattern": "rule-set:nosuch", "server": "223.5.5.5"}]),
     "key=rule-set:nosuch"),
    ("dns-policy-geosite-missing",
     dns(nameserver_policy=[{"pattern": "geosite:no-such-code", "server": "223.5.5.5"}]),
     "key=geosite:no-such-code"),
    ("dns-policy-server-scheme-bad",
     dns(nameserver_policy=[{"pattern": "c.example", "server": "bogus://1.1.1.1"}]),
     "bogus://1.1.1.1"),
    ("dns-nameserver-scheme-bad", dns(servers=[{"address": "bogus://1.1.1.1"}]), "bogus://1.1.1.1"),
    ("dns-nameserver-port-text", dns(servers=[{"address": "1.1.1.1:abc"}]), "1.1.1.1:abc"),
    ("dns-nameserver-two-in-one", dns(servers=[{"address": "1.1.1.1 8.8.8.8"}]),
     "1.1.1.1 8.8.8.8"),
    ("dns-nameserver-doh-port-text", dns(servers=[{"address": "https://1.1.1.1:x/dns-query"}]),
     "https://1.1.1.1:x/dns-query"),
    ("dns-rcode-unknown", dns(servers=[{"address": "rcode://bogus"}]), "rcode://bogus"),
    ("dns-fake-range-too-small", dns(fakeip_range="198.18.0.0/30"),
     "fakeip_range='198.18.0.0/30'"),
    ("dns-policy-key-list", dns(nameserver_policy=[{"pattern": "a.example, b..example",
                                                    "server": "223.5.5.5"}]), "' b..example'"),
    ("dns-policy-ruleset-spaced",
     dns(nameserver_policy=[{"pattern": "rule-set: geosite-cn", "server": "223.5.5.5"}]),
     "key=rule-set: geosite-cn"),
    ("dns-policy-ruleset-of-addresses",
     dns(nameserver_policy=[{"pattern": "rule-set:geoip-cn", "server": "223.5.5.5"}]),
     "key=rule-set:geoip-cn"),
    ("dns-filter-ruleset-of-addresses", dns(fakeip_filter=["rule-set:geosite-cn,geoip-cn"]),
     "entry=rule-set:geosite-cn,geoip-cn"),
    ("dns-filter-geosite-inside", dns(fakeip_filter=["+.geosite:no-such-code"]),
     "'+.geosite:no-such-code'"),
    ("dns-fallback-scheme-bad",
     dns(servers=[{"address": "bogus://8.8.8.8", "group": "fallback"}]), "bogus://8.8.8.8"),
    ("dns-proxy-server-scheme-bad", dns(proxy_server_nameservers=["bogus://1.1.1.1"]),
     "bogus://1.1.1.1"),
    ("dns-default-nameserver-doh-name",
     dns(servers=[{"address": "https://dns.google/dns-query", "group": "default"}]), "非纯 IP"),
    ("dns-default-nameserver-name",
     dns(servers=[{"address": "dns.google", "group": "default-nameserver"}]), "非纯 IP"),
    ("hosts-address-not-ip", dns(hosts=[{"domain": "h.example", "ip": "h2.example"}]),
     "ip=h2.example"),
    ("direct-domain-trailing-dot", {"direct_domains": ["corp.example."]}, "归一为 'corp.example'"),
    ("direct-domain-empty-label", {"direct_domains": ["a..b"]}, "直连域名 条目不是合法域名"),
    ("direct-domain-geosite-inside", {"direct_domains": ["+.geosite:no-such-code"]},
     "'+.geosite:no-such-code'"),
    ("direct-domain-leading-dot", {"direct_domains": [".Corp.Example"]}, "归一为 '.corp.example'"),
]


@pytest.fixture
def generate(sandbox):
    def run(requests):
        done = sandbox.run(driver("generator_driver"), stdin=json.dumps(requests))
        return list(zip(json.loads(done.stdout), json.loads(done.stderr), strict=True))

    return run


def generated(generate, sandbox, rows):
    """Each row's document, judged by the engine, and its warnings."""
    good = node(GOOD, "trojan")
    requests = [{"nodes": [good], "engine_work_dir": WORK_DIR, **request} for request in rows]
    for text, warnings in generate(requests):
        yield judged(sandbox, text, WORK_DIR), warnings


@pytest.mark.parametrize("row", NODES, ids=[row[0] for row in NODES])
def test_an_odd_node_is_left_out_or_repaired_and_never_refuses_the_document(
    generate, sandbox, row
):
    _, odd, logged, stays = row
    [(config, warnings)] = generated(generate, sandbox, [{"nodes": [node(GOOD, "trojan"), odd]}])
    assert list(config.proxies) == ([GOOD, "x"] if stays else [GOOD])
    assert logged in warnings


@pytest.mark.parametrize("row", RULES + GROUPS, ids=[row[0] for row in RULES + GROUPS])
def test_an_odd_remote_rule_or_template_option_is_left_out_alone(generate, sandbox, row):
    _, request, logged = row
    [(config, warnings)] = generated(generate, sandbox, [request])
    rules = config.document["rules"]
    assert f"DOMAIN,kept.example,{GOOD}" in rules
    assert logged in warnings
    if "key=" not in logged:
        assert all(logged not in rule for rule in rules)
        assert all(logged not in rule for rules in config.document.get("sub-rules", {}).values()
                   for rule in rules)


@pytest.mark.parametrize("row", DNS, ids=[row[0] for row in DNS])
def test_odd_dns_settings_are_normalised_or_left_out(generate, sandbox, row):
    _, request, logged = row
    [(config, warnings)] = generated(generate, sandbox, [request])
    assert list(config.proxies) == [GOOD]
    assert logged in warnings


def test_a_wireguard_exit_without_its_private_key_is_left_out_with_the_reason(generate, sandbox):
    exit_ = {"type": "wireguard", "server": "198.51.100.1", "port": 2408,
             "local_address": ["172.16.0.2/32"]}
    [(config, warnings)] = generated(generate, sandbox, [{"custom_exit": exit_}])
    assert [proxy["name"] for proxy in config.document["proxies"]] == [GOOD]
    assert config.document["rules"][-1] == "MATCH,PROXY"
    assert "自定义出口「CUSTOM-EXIT-NODE」缺 WireGuard private-key" in warnings


@pytest.mark.parametrize("kind", ["http", "socks5"])
def test_the_udp_of_the_rules_never_goes_around_a_custom_exit(generate, sandbox, kind):
    exit_ = {"type": kind, "server": "e.example", "port": 80}
    [(config, _)] = generated(generate, sandbox, [{"custom_exit": exit_}])
    document = config.document
    [exit_proxy] = [proxy for proxy in document["proxies"] if proxy["name"] == "CUSTOM-EXIT-NODE"]
    rules = document["rules"]
    to_exit = [rule for rule in rules if rule.split(",")[-1] == "CUSTOM-EXIT"]
    assert rules[-1] == "MATCH,CUSTOM-EXIT" and len(to_exit) > 1
    if kind == "socks5":
        assert exit_proxy["udp"] is True
        assert not [rule for rule in rules if "udp" in rule]
        return
    # The engine passes UDP over a rule whose target cannot carry it; the twin before it refuses.
    assert "udp" not in exit_proxy
    for rule in to_exit:
        twin = rules[rules.index(rule) - 1]
        condition = ",".join(rule.split(",")[:-1])
        expected = "NETWORK,udp,REJECT" if rule.startswith("MATCH") else (
            f"AND,((NETWORK,udp),({condition})),REJECT")
        assert twin == expected


def test_a_users_rule_for_a_geosite_code_that_the_engine_lacks_is_left_out(generate, sandbox):
    rules = [{"outbound": "direct", "geosite": ["no-such-code"], "domain": ["mine.example"]}]
    sandbox.write("/tmp/user_rules.json", json.dumps({"rules": rules}))
    [(config, warnings)] = generated(generate, sandbox, [{}])
    assert "DOMAIN,mine.example,DIRECT" in config.document["rules"]
    assert "rule=GEOSITE,no-such-code,DIRECT 原因=geosite.dat 无 no-such-code" in warnings
