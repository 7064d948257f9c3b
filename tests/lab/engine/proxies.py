"""Proxies as the engine builds them: each type's option fields, then the checks of its builder."""

import re

from .document import Refused
from .values import URL_ALPHABET, base64_decode, decode, field, int_ranges, parse_prefix

COMMON = {"name": "str!", "server": "str!", "port": "int!", "udp": "bool",
          "interface-name": "str", "routing-mark": "int", "ip-version": "str",
          "dialer-proxy": "str", "tfo": "bool", "mptcp": "bool"}
TLS = {"tls": "bool", "sni": "str", "servername": "str", "skip-cert-verify": "bool",
       "fingerprint": "str", "client-fingerprint": "str", "alpn": "list", "certificate": "str",
       "private-key": "str"}
REALITY = {"reality-opts": {"public-key": "str", "short-id": "str",
                            "support-x25519mlkem768": "bool"}}
TRANSPORTS = {
    "network": "str",
    "ws-opts": {"path": "str", "headers": "map", "max-early-data": "int",
                "early-data-header-name": "str", "v2ray-http-upgrade": "bool",
                "v2ray-http-upgrade-fast-open": "bool"},
    "h2-opts": {"host": "list", "path": "str"},
    "http-opts": {"method": "str", "path": "list", "headers": "map"},
    "grpc-opts": {"grpc-service-name": "str"},
}
# Read on its own, apart from the proxy's fields: its faults name no `smux.` and a value that is
# no mapping is passed over.
SMUX = {"enabled": "bool", "protocol": "str", "max-connections": "int", "min-streams": "int",
        "max-streams": "int", "padding": "bool", "statistic": "bool", "only-tcp": "bool",
        "brutal-opts": {"enabled": "bool", "up": "str", "down": "str"}}
QUIC = {"up": "str", "down": "str", "ca": "str", "ca-str": "str", "cwnd": "int", "udp-mtu": "int"}
AMNEZIA = {**{key: "int" for key in "jc jmin jmax s1 s2".split()},
           **{key: "str" for key in "h1 h2 h3 h4".split()}}  # A number, or a range in text.
PEER = {"server": "str", "port": "int", "public-key": "str", "pre-shared-key": "str",
        "reserved": "bytes", "allowed-ips": "list"}

# The controller's type name, and the option fields of each proxy type.
TYPES = {
    "ss": ("Shadowsocks", COMMON | {
        "password": "str!", "cipher": "str!", "plugin": "str", "plugin-opts": "map",
        "udp-over-tcp": "bool", "udp-over-tcp-version": "int", "client-fingerprint": "str"}),
    "ssr": ("ShadowsocksR", COMMON | {
        "password": "str!", "cipher": "str!", "obfs": "str!", "obfs-param": "str",
        "protocol": "str!", "protocol-param": "str"}),
    "vmess": ("Vmess", COMMON | TLS | REALITY | TRANSPORTS | {
        "uuid": "str!", "alterId": "int!", "cipher": "str!", "packet-addr": "bool",
        "xudp": "bool", "packet-encoding": "str", "global-padding": "bool",
        "authenticated-length": "bool"}),
    "vless": ("Vless", COMMON | TLS | REALITY | TRANSPORTS | {
        "uuid": "str!", "flow": "str", "packet-addr": "bool", "xudp": "bool",
        "packet-encoding": "str", "encryption": "str"}),
    "trojan": ("Trojan", COMMON | TLS | REALITY | TRANSPORTS | {
        "password": "str!", "ss-opts": {"enabled": "bool", "method": "str", "password": "str"}}),
    "hysteria2": ("Hysteria2", COMMON | TLS | QUIC | {
        "port": "int", "ports": "str", "hop-interval": "str", "password": "str", "obfs": "str",
        "obfs-password": "str"}),
    "hysteria": ("Hysteria", COMMON | TLS | QUIC | {
        "port": "int", "ports": "str", "protocol": "str", "obfs-protocol": "str", "up": "str!",
        "down": "str!", "up-speed": "int", "down-speed": "int", "auth": "str", "auth-str": "str",
        "obfs": "str", "recv-window-conn": "int", "recv-window": "int",
        "disable-mtu-discovery": "bool", "fast-open": "bool", "hop-interval": "int"}),
    "tuic": ("Tuic", COMMON | TLS | {
        "uuid": "str", "password": "str", "token": "str", "ip": "str",
        "heartbeat-interval": "int", "reduce-rtt": "bool", "request-timeout": "int",
        "udp-relay-mode": "str", "congestion-controller": "str", "disable-sni": "bool",
        "max-udp-relay-packet-size": "int", "fast-open": "bool", "max-open-streams": "int",
        "cwnd": "int", "recv-window-conn": "int", "recv-window": "int",
        "disable-mtu-discovery": "bool", "max-datagram-frame-size": "int",
        "udp-over-stream": "bool", "udp-over-stream-version": "int"}),
    "wireguard": ("WireGuard", {k: v for k, v in COMMON.items() if k not in ("server", "port")} | {
        "ip": "str", "ipv6": "str", "private-key": "str!", "workers": "int", "mtu": "int",
        "persistent-keepalive": "int",
        "amnezia-wg-option": AMNEZIA, "peers": "list", "remote-dns-resolve": "bool",
        "dns": "list", "refresh-server-ip-interval": "int"}),
    "socks5": ("Socks5", COMMON | TLS | {"username": "str", "password": "str"}),
    "http": ("Http", COMMON | TLS | {"username": "str", "password": "str", "headers": "map"}),
    "snell": ("Snell", COMMON | {"psk": "str!", "version": "int", "obfs-opts": "map"}),
    "anytls": ("AnyTLS", COMMON | TLS | {"password": "str!", "idle-session-check-interval": "int",
                                         "idle-session-timeout": "int",
                                         "min-idle-session": "int"}),
    "ssh": ("Ssh", COMMON | {"username": "str", "password": "str", "private-key": "str",
                             "private-key-passphrase": "str", "host-key": "list",
                             "host-key-algorithms": "list"}),
    "mieru": ("Mieru", COMMON | {"port-range": "str", "transport": "str!", "username": "str!",
                                 "password": "str!", "multiplexing": "str"}),
    "direct": ("Direct", {key: COMMON[key] for key in COMMON if key not in ("server", "port")}),
    "dns": ("Dns", {"name": "str!"}),
}

# The AEAD ciphers that ShadowsocksR refuses by name; Shadowsocks takes all of AEAD.
SSR_NAMED_AEAD = {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "aes-128-ccm", "aes-192-ccm",
                  "aes-256-ccm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
                  "chacha8-ietf-poly1305", "xchacha8-ietf-poly1305"}
AEAD = SSR_NAMED_AEAD | {"aes-128-gcm-siv", "aes-256-gcm-siv", "rabbit128-poly1305",
                         "aegis-128l", "aegis-256", "aez-384", "deoxys-ii-256-128", "lea-128-gcm",
                         "lea-192-gcm", "lea-256-gcm"}
STREAM = {"aes-128-ctr", "aes-192-ctr", "aes-256-ctr", "aes-128-cfb", "aes-192-cfb",
          "aes-256-cfb", "rc4-md5", "chacha20", "chacha20-ietf", "xchacha20"}
SS_2022_KEYS = {"2022-blake3-aes-128-gcm": 16, "2022-blake3-aes-256-gcm": 32,
                "2022-blake3-chacha20-poly1305": 32, "2022-blake3-chacha8-poly1305": 32}
SS_CIPHERS = AEAD | STREAM | set(SS_2022_KEYS) | {"none"}
SSR_OBFS = {"plain", "http_simple", "http_post", "random_head", "tls1.2_ticket_auth",
            "tls1.2_ticket_fastauth"}
SSR_PROTOCOLS = {"origin", "auth_sha1_v4", "auth_aes128_md5", "auth_aes128_sha1",
                 "auth_chain_a", "auth_chain_b"}
BROWSERS = {"chrome", "firefox", "safari", "ios", "android", "edge", "360", "qq", "random",
            "randomized"}
HY2_OBFS = {"salamander", "gecko"}
SNELL_OBFS = {"", "tls", "http"}
VLESS_KEY_LENGTHS = {32, 1184}  # X25519, or ML-KEM-768.
VMESS_SECURITY = {"auto", "none", "zero", "aes-128-gcm", "chacha20-poly1305"}
MUX_PROTOCOLS = {"", "smux", "yamux", "h2mux"}


def read_proxy(proxy):
    """The proxy's controller type; raises `Refused` with the reason the builder gives."""
    kind = proxy.get("type") if isinstance(proxy, dict) else None
    if not isinstance(kind, str):
        raise Refused("missing type")
    if kind not in TYPES:
        raise Refused(f"unsupport proxy type: {kind}")
    shown, fields = TYPES[kind]
    faults = [decode(fields, proxy)]
    if kind == "wireguard":
        faults.append(decode(PEER, proxy))
    if fault := ",".join(filter(None, faults)):
        raise Refused(fault)
    if isinstance(smux := proxy.get("smux"), dict) and (fault := decode(SMUX, smux)):
        raise Refused(fault)
    BUILDERS.get(kind, _no_checks)(proxy, f"{field(proxy, 'server', '')}:{field(proxy, 'port', 0)}")
    _check_fingerprint(proxy)
    _check_reality(proxy)
    _check_mux(proxy)
    return shown


def _no_checks(proxy, address):
    pass


def _shadowsocks(proxy, address):
    cipher, password = str(field(proxy, "cipher")), str(field(proxy, "password"))

    def fail(reason):
        raise Refused(f"ss {address} cipher: {cipher} initialize error: {reason}")

    if cipher not in SS_CIPHERS:
        fail(f"unknown method: {cipher}")
    if not password and cipher not in ("none", "plain", "dummy"):
        fail("missing password")
    if cipher in SS_2022_KEYS:
        for key in password.split(":"):
            try:
                length = len(base64_decode(key))
            except ValueError as error:
                fail(f"decode key: {error}")
            if length != SS_2022_KEYS[cipher]:
                fail(f"bad key length, required {SS_2022_KEYS[cipher]}, got {length}")
    plugin, options = field(proxy, "plugin", ""), field(proxy, "plugin-opts", {})
    mode = str(options.get("mode", ""))
    if plugin == "obfs" and mode not in ("tls", "http"):
        raise Refused(f"ss {address} obfs mode error: {mode}")
    if plugin == "v2ray-plugin" and mode != "websocket":
        raise Refused(f"ss {address} obfs mode error: {mode}")
    version = field(proxy, "udp-over-tcp-version", 0)
    if field(proxy, "udp-over-tcp") and int(str(version), 0) not in (0, 1, 2):
        raise Refused(f"ss {address} unknown udp over tcp protocol version: {version}")


def _shadowsocks_r(proxy, address):
    cipher = str(field(proxy, "cipher"))
    if cipher.lower() in SSR_NAMED_AEAD:
        raise Refused(f"{cipher} is not none or a supported stream cipher in ssr")
    if cipher.lower() not in STREAM | {"none", "dummy"}:
        raise Refused(f"ssr {address} cipher: {cipher} initialize error: cipher not supported")
    if (obfs := str(field(proxy, "obfs"))) not in SSR_OBFS:
        raise Refused(f"ssr {address} initialize obfs error: Obfs {obfs} not supported")
    if (protocol := str(field(proxy, "protocol"))) not in SSR_PROTOCOLS:
        raise Refused(f"ssr {address} initialize protocol error: protocol {protocol} not supported")


def _vmess(proxy, address):
    if (security := str(field(proxy, "cipher"))) not in VMESS_SECURITY:
        raise Refused(f"vmess: unsupported security type: {security}")


def _vless(proxy, address):
    encryption = str(field(proxy, "encryption", ""))
    parts = encryption.split(".")
    if encryption in ("", "none"):
        pass
    elif (len(parts) >= 4 and parts[0] == "mlkem768x25519plus"
          and parts[1] in ("native", "xorpub", "random") and parts[2] in ("1rtt", "0rtt")):
        keys = [part for part in parts[3:] if len(part) >= 20]  # Shorter ones are padding.
        for key in keys:
            try:
                if len(base64_decode(key, URL_ALPHABET, padded=False)) not in VLESS_KEY_LENGTHS:
                    raise ValueError
            except ValueError:
                raise Refused(f"invaild vless encryption value: {encryption}") from None
        if not keys:
            raise Refused("failed to use encryption: empty nfsPKeysBytes")
    else:
        raise Refused(f"invaild vless encryption value: {encryption}")
    if field(proxy, "reality-opts") is not None and not field(proxy, "tls"):
        raise Refused("REALITY requires TLS")


def _trojan(proxy, address):
    options = field(proxy, "ss-opts") or {}
    if options.get("enabled") and str(options.get("method", "")).lower() not in AEAD | {"none"}:
        raise Refused("cipher not supported")


def _hysteria2(proxy, address):
    if obfs := str(field(proxy, "obfs", "")):
        if not field(proxy, "obfs-password"):
            raise Refused("missing obfs password")
        if obfs not in HY2_OBFS:
            raise Refused(f"unknown obfs type: {obfs}")
    int_ranges(field(proxy, "ports", ""))


def _snell(proxy, address):
    if (version := field(proxy, "version", 0)) not in (0, 1, 2, 3):
        raise Refused(f"snell version error: {version}")
    if (mode := str((field(proxy, "obfs-opts") or {}).get("mode", ""))) not in SNELL_OBFS:
        raise Refused(f"snell {address} obfs mode error: {mode}")


def _mieru(proxy, address):
    if str(field(proxy, "transport")) not in ("TCP", "UDP"):
        raise Refused("failed to build mieru client config: failed to validate mieru option: "
                      "transport must be TCP or UDP")


def _wireguard(proxy, address):
    reserved = field(proxy, "reserved", [])
    if isinstance(reserved, str):
        reserved = base64_decode(reserved)
    if reserved and len(reserved) != 3:
        raise Refused(f"invalid reserved value, required 3 bytes, got {len(reserved)}")
    addresses = [str(field(proxy, key, "")) for key in ("ip", "ipv6")]
    if not any(addresses):
        raise Refused("missing local address")
    for key, text, bits in zip(("ip", "ipv6"), addresses, (32, 128)):
        prefix = text if "/" in text else f"{text}/{bits}"
        try:
            text and parse_prefix(prefix)
        except Refused as reason:
            raise Refused(f"{key} address parse error: {reason}") from None
    peers = field(proxy, "peers") or []
    for index, peer in enumerate(peers):
        try:
            base64_decode(str(field(peer, "public-key", "")))
        except ValueError as error:
            raise Refused(f"decode public key for peer {index}: {error}") from None
    for key, what in [("private-key", "private key"), ("public-key", "peer public key"),
                      ("pre-shared-key", "pre shared key")]:
        if peers and key != "private-key":
            continue
        if (value := field(proxy, key)) is not None or key == "public-key":
            try:
                base64_decode(str(value or ""))
            except ValueError as error:
                raise Refused(f"decode {what}: {error}") from None


def _check_fingerprint(proxy):
    """A certificate's SHA-256 digest in hexadecimal, as Go's hex decoder reads it."""
    if not (text := str(field(proxy, "fingerprint", ""))):
        return
    if text in BROWSERS:
        raise Refused("`fingerprint` is used for TLS certificate pinning. If you need to specify "
                      "the browser fingerprint, use `client-fingerprint`")
    text = text.replace(":", "").strip()
    for char in text:
        if char not in "0123456789abcdefABCDEF":
            raise Refused("fingerprint string decode error: encoding/hex: invalid byte: "
                          f"U+{ord(char):04X} {char!r}")
    if len(text) % 2:
        raise Refused("fingerprint string decode error: encoding/hex: odd length hex string")
    if len(text) != 64:
        raise Refused("fingerprint string length error,need sha256 fingerprint")


def _check_reality(proxy):
    options = field(proxy, "reality-opts") or {}
    if not options.get("public-key"):
        return
    try:
        if len(base64_decode(str(options["public-key"]), URL_ALPHABET, padded=False)) != 32:
            raise ValueError
    except ValueError:
        raise Refused("invalid REALITY public key") from None
    short_id = str(options.get("short-id") or "")
    if len(short_id) // 2 > 8:
        raise Refused("invalid REALITY short id")
    if not re.fullmatch(r"([0-9a-fA-F]{2})*", short_id):
        raise Refused("invalid REALITY short ID")


def _check_mux(proxy):
    options = field(proxy, "smux")
    if not isinstance(options, dict):
        return
    protocol = str(options.get("protocol") or "")
    if options.get("enabled") and protocol not in MUX_PROTOCOLS:
        raise Refused(f"unknown protocol: {protocol}")


BUILDERS = {"ss": _shadowsocks, "ssr": _shadowsocks_r, "vmess": _vmess, "vless": _vless,
            "trojan": _trojan, "hysteria2": _hysteria2, "wireguard": _wireguard, "snell": _snell,
            "mieru": _mieru}
