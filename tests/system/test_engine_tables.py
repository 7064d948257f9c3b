"""What the generator knows of the engine (its ciphers, the kinds of its options, the regular
expressions that it refuses) against the pinned engine: what the generator writes, the engine
takes, and what it leaves out, the engine refuses on a document that it takes otherwise."""

import base64
import copy
import json

import pytest
import yaml

from lab import Lab, driver
from lab.locations import pinned_engine
from lab.verdicts import LOADER, WORK_DIR, write_rule_data

KEY = base64.b64encode(bytes(32)).decode()
SHORT_KEY = base64.b64encode(bytes(16)).decode()

SS_CIPHERS = [
    "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "aes-128-ccm", "aes-192-ccm", "aes-256-ccm",
    "aes-128-gcm-siv", "aes-256-gcm-siv", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
    "chacha8-ietf-poly1305", "xchacha8-ietf-poly1305", "rabbit128-poly1305", "aegis-128l",
    "aegis-256", "aez-384", "deoxys-ii-256-128", "lea-128-gcm", "lea-192-gcm", "lea-256-gcm",
    "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305",
    "2022-blake3-chacha8-poly1305", "aes-128-ctr", "aes-192-ctr", "aes-256-ctr", "aes-128-cfb",
    "aes-192-cfb", "aes-256-cfb", "rc4-md5", "chacha20", "chacha20-ietf", "xchacha20", "none",
    # Of the old family, which the engine no longer knows, and the names that it spells otherwise.
    "rc4", "salsa20", "aes-128-cfb8", "aes-256-ofb", "camellia-128-cfb", "bf-cfb", "cast5-cfb",
    "chacha20-poly1305", "AES-128-GCM", "dummy", "plain",
]
AMNEZIA_KEYS = [
    "version", "jc", "jmin", "jmax", "s1", "s2", "s3", "s4", "h1", "h2", "h3", "h4", "i1", "i2",
    "i3", "i4", "i5", "j1", "j2", "j3", "itime", "content-padding-addition", "rekey-after-time",
    "random-trailers", "disable-cookies",
]
PROBES = ["1-9", 7, True]  # Text, a whole number, a flag.

pytestmark = pytest.mark.engine_verdict


def shadowsocks(cipher):
    password = SHORT_KEY if "2022-blake3-aes-128" in cipher else KEY
    return {"id": "n", "name": "n", "server": "node.example", "port": 443, "tls": {}, "extra": {},
            "protocol": {"type": "shadowsocks", "method": cipher, "password": password}}


def wireguard(options=None):
    extra = {"ip": "10.0.0.2/32"}
    if options is not None:
        extra["amnezia-wg-option"] = options
    return {"id": "n", "name": "n", "server": "node.example", "port": 443, "tls": {},
            "extra": extra,
            "protocol": {"type": "wireguard", "private_key": KEY, "peer_public_key": KEY}}


@pytest.fixture
def sandbox(lab_options):
    """A router whose engine is the pinned one, whatever engine the run is given: the tables are
    that engine's, and an earlier one ignores keys that it does not know yet."""
    if not (pinned := pinned_engine()):
        pytest.skip("needs the pinned engine's verdict; script/engine builds it")
    with Lab(wired=False, **(lab_options | {"engine": str(pinned)})) as made:
        yield made


@pytest.fixture
def engine(sandbox):
    """What the generator writes for each request, and whether the engine takes a document."""
    write_rule_data(sandbox.path(WORK_DIR))

    def documents(requests):
        requests = [{"engine_work_dir": WORK_DIR} | request for request in requests]
        done = sandbox.run(driver("generator_driver"), stdin=json.dumps(requests))
        return [yaml.load(text, LOADER) for text in json.loads(done.stdout)]

    def takes(document):
        sandbox.write("/etc/judged.yaml", yaml.safe_dump(document, allow_unicode=True))
        run = sandbox.run("mihomo", "-t", "-d", WORK_DIR, "-f", "/etc/judged.yaml", check=False)
        return run.returncode == 0

    return documents, takes


@pytest.fixture
def judge(engine):
    """For each (node, change of the reference's written proxy): whether the generator kept the
    value (`kept` of the proxies that it wrote), and whether the engine took the change."""
    generate, takes = engine

    def documents(nodes):
        return generate([{"nodes": [node]} for node in nodes])

    def verdicts(reference, cases, kept):
        (base,) = documents([reference])
        assert takes(base), "the engine refused the reference node"
        disagreements = []
        for (_, change), written in zip(cases, documents([node for node, _ in cases])):
            if isinstance(written, dict) and kept(written.get("proxies", [])):
                if not takes(written):  # What the generator wrote, the engine must take.
                    disagreements.append((change, "kept"))
                continue
            document = copy.deepcopy(base)
            document["proxies"][0].update(change)
            if takes(document):  # What it left out, the engine must refuse.
                disagreements.append((change, "left out"))
        return disagreements

    return verdicts


def test_the_generator_knows_the_engines_shadowsocks_ciphers(judge):
    cases = [(node := shadowsocks(cipher), {"cipher": cipher,
                                            "password": node["protocol"]["password"]})
             for cipher in SS_CIPHERS]
    assert judge(shadowsocks("aes-128-gcm"), cases, bool) == []


def test_the_generator_reads_amnezia_options_as_the_engine_does(judge):
    cases = [(wireguard({key: value}), {"amnezia-wg-option": {key: value}})
             for key in AMNEZIA_KEYS for value in PROBES]
    assert judge(wireguard(), cases,
                 lambda proxies: proxies and "amnezia-wg-option" in proxies[0]) == []


def test_the_generator_keeps_a_header_protection_key_that_the_engine_decodes(judge):
    values = [KEY, SHORT_KEY, KEY.rstrip("="), "not base64", "1-9", "", 7]
    cases = [(wireguard({"header-protection-key": value}),
              {"amnezia-wg-option": {"header-protection-key": value}}) for value in values]
    assert judge(wireguard(), cases,
                 lambda proxies: proxies and "amnezia-wg-option" in proxies[0]) == []


UUID = "00000000-0000-4000-8000-000000000000"
KIND_PROBES = ["1-9", 1, True, ["1"], {"1": "1"}]  # Text, a whole number, a flag, a list, a map.
# Per type of node: its keys that no field holds, which a node keeps as its document wrote them.
PROTOCOL_KEYS = {
    "shadowsocks": ["udp-over-tcp-version"],
    "vmess": ["global-padding", "authenticated-length", "packet-addr", "shadow-tls-opts",
              "restls-opts", "jls-opts", "tlsmirror-opts"],
    "vless": ["packet-addr", "shadow-tls-opts", "restls-opts", "jls-opts"],
    "trojan": ["ss-opts", "shadow-tls-opts", "restls-opts", "jls-opts"],
    "hysteria2": ["cwnd", "bbr-profile", "udp-mtu", "handshake-timeout",
                  "initial-stream-receive-window", "max-stream-receive-window",
                  "initial-connection-receive-window", "max-connection-receive-window",
                  "realm-opts"],
    "tuic": ["heartbeat-interval", "request-timeout", "max-udp-relay-packet-size", "fast-open",
             "max-open-streams", "cwnd", "bbr-profile", "recv-window-conn", "recv-window",
             "disable-mtu-discovery", "max-datagram-frame-size", "udp-over-stream",
             "udp-over-stream-version"],
    "wireguard": ["workers", "persistent-keepalive", "remote-dns-resolve", "dns",
                  "refresh-server-ip-interval", "allowed-ips"],
    "anytls": ["idle-session-check-interval", "idle-session-timeout", "min-idle-session",
               "client-metadata", "shadow-tls-opts", "restls-opts", "jls-opts"],
}


def node_of(kind, extra=None):
    if kind == "shadowsocks":
        reference = shadowsocks("aes-128-gcm")
    elif kind == "wireguard":
        reference = wireguard()
    else:
        reference = {"id": "n", "name": "n", "server": "node.example", "port": 443, "tls": {},
                     "extra": {}, "protocol": {"type": kind, "uuid": UUID, "password": "p"}}
    reference["extra"].update(extra or {})
    return reference


def keeps(key):
    return lambda proxies: bool(proxies) and key in proxies[0]


@pytest.mark.parametrize("kind", PROTOCOL_KEYS)
def test_the_generator_reads_a_nodes_own_keys_as_the_engine_does(judge, kind):
    disagreements = []
    for key in PROTOCOL_KEYS[kind]:
        cases = [(node_of(kind, {key: value}), {key: value}) for value in KIND_PROBES]
        disagreements += judge(node_of(kind), cases, keeps(key))
    assert disagreements == []


# Patterns of the syntax that RE2 and the engine's backtracking compiler share, or that RE2 takes
# and the engine refuses: of these, the generator keeps what the engine takes, and no other.
SHARED_PATTERNS = [
    "a", "^a.*b$", "(?i)a", "(?s).", "(?U)a+", "a{2,}", "[[:alpha:]]", r"\pL", r"\p{Han}",
    r"\x{41}", r"\z", r"\A", "(?P<n>a)", "(?P=n)", r"\Qa\E", r"\C", r"\\Q", "(", "[", "*",
]
# The engine's own extensions, which RE2 cannot read: the generator leaves them to the engine,
# whose refusal names the rule, and leaves out none that the engine takes.
EXTENSIONS = [
    "(?<n>a)", "(?'n'a)", r"(a)\1", r"\k<n>", r"\8", "(?=a)", "(?!a)", "(?<=a)b", "(?<!a)b",
    "(?>a)", "a++", "a*+", r"\e", r"\G", r"\Z", "(?#note)a", "(?x) a",
]


def test_the_generator_refuses_the_regular_expressions_that_the_engine_refuses(engine):
    generate, takes = engine
    node = shadowsocks("aes-128-gcm")
    rules = [f"DOMAIN-REGEX,{pattern},DIRECT" for pattern in SHARED_PATTERNS + EXTENSIONS]
    base, *written = generate([{"nodes": [node]}] + [
        {"nodes": [node], "remote": [{"body": json.dumps({"rules": [rule]})}]} for rule in rules])
    disagreements = []
    for index, (rule, document) in enumerate(zip(rules, written)):
        if rule in document.get("rules", []):
            if index < len(SHARED_PATTERNS) and not takes(document):
                disagreements.append((rule, "kept"))
        elif takes(base | {"rules": [rule, *base.get("rules", [])]}):
            disagreements.append((rule, "left out"))
    assert disagreements == []


# A plugin's options that the engine takes, and the keys that it reads of them.
PLUGINS = {
    "obfs": ({"mode": "http", "host": "h.example"}, ["mode", "host"]),
    "v2ray-plugin": ({"mode": "websocket", "host": "h.example"},
                     ["path", "tls", "ech-opts", "fingerprint", "headers", "skip-cert-verify",
                      "mux", "v2ray-http-upgrade", "v2ray-http-upgrade-fast-open"]),
    "gost-plugin": ({"mode": "websocket", "host": "h.example"},
                    ["path", "tls", "headers", "skip-cert-verify", "mux"]),
    "shadow-tls": ({"password": "p", "host": "h.example", "version": 2},
                   ["version", "skip-cert-verify", "alpn"]),
    "restls": ({"password": "p", "host": "h.example", "version-hint": "tls13"},
               ["skip-cert-verify", "name-cert-verify"]),
    "jls": ({"password": "p", "username": "u", "host": "h.example"}, ["alpn"]),
    "kcptun": ({"key": "k"}, ["conn", "mtu", "nocomp", "acknodelay", "sndwnd", "keepalive"]),
}


@pytest.mark.parametrize("plugin", PLUGINS)
def test_the_generator_reads_plugin_options_as_the_engine_does(judge, plugin):
    options, keys = PLUGINS[plugin]

    def with_plugin(change=None):
        return node_of("shadowsocks", {"plugin": plugin, "plugin-opts": options | (change or {})})

    cases = [(with_plugin({key: value}), {"plugin-opts": options | {key: value}})
             for key in keys for value in KIND_PROBES]
    assert judge(with_plugin(), cases,
                 lambda proxies: bool(proxies) and "plugin-opts" in proxies[0]) == []


@pytest.mark.parametrize(("key", "reference", "keys"), [
    ("smux", {"enabled": True}, ["protocol", "max-connections", "min-streams", "padding",
                                 "statistic", "only-tcp", "brutal-opts"]),
    ("ech-opts", {"enable": False}, ["enable", "query-server-name"]),
])
def test_the_generator_reads_a_proxys_option_maps_as_the_engine_does(judge, key, reference, keys):
    cases = [(node_of("trojan", {key: reference | {inner: value}}),
              {key: reference | {inner: value}}) for inner in keys for value in KIND_PROBES]
    assert judge(node_of("trojan", {key: reference}), cases, keeps(key)) == []


def test_the_generator_reads_a_rule_providers_keys_as_the_engine_does(engine):
    generate, takes = engine
    reference = {"type": "http", "behavior": "domain", "url": "https://rules.example/p.yaml"}
    changes = [{key: value} for key in ["interval", "size-limit", "header", "proxy"]
               for value in KIND_PROBES]

    def request(provider):
        body = {"rule-providers": {"p": provider}, "rules": ["RULE-SET,p,DIRECT"]}
        return {"nodes": [shadowsocks("aes-128-gcm")], "remote": [{"body": json.dumps(body)}]}

    base, *written = generate([request(reference)] + [request(reference | c) for c in changes])
    assert takes(base) and "p" in base["rule-providers"]
    disagreements = []
    for change, document in zip(changes, written):
        [(key, value)] = change.items()
        if key in document["rule-providers"]["p"]:
            if not takes(document):
                disagreements.append((change, "kept"))
        elif takes(base | {"rule-providers": {"p": base["rule-providers"]["p"] | change}}):
            disagreements.append((change, "left out"))
    assert disagreements == []
