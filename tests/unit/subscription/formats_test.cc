// One node, written in every format that can express it, is one record.

#include "base/encoding.h"
#include "net/url.h"
#include "node/identity.h"
#include "node/node_json.h"
#include "subscription/parser.h"
#include "support/assertions.h"

namespace nimbo {
namespace {

std::string b64(std::string_view text) {
  return base64_encode(text, {.url_safe = true, .padding = Base64Padding::Absent});
}

// Each wraps one entry, and adds the name and address of `node` below.
std::string clash(std::string_view fields) {
  return fmt::format("proxies:\n  - {{name: 🇭🇰 N, server: 2001:db8::1, port: 443, {}}}", fields);
}
std::string sing_box(std::string_view fields) {
  return fmt::format(
      R"({{"outbounds":[{{"tag":"🇭🇰 N","server":"2001:db8::1","server_port":443,{}}}]}})", fields);
}
std::string sip008(std::string_view fields) {
  return fmt::format(
      R"({{"servers":[{{"remarks":"🇭🇰 N","server":"2001:db8::1","server_port":443,{}}}]}})",
      fields);
}
std::string vmess(std::string_view fields) {
  return "vmess://" +
         base64_encode(fmt::format(R"({{"ps":"🇭🇰 N","add":"2001:db8::1","id":"u",{}}})", fields));
}
std::string link(std::string_view before, std::string_view after = "") {
  return fmt::format("{}@[2001:db8::1]:443{}#%F0%9F%87%AD%F0%9F%87%B0%20N", before, after);
}

StandardNode node(Protocol protocol, TlsConfig tls = {}, std::string_view extra = "{}") {
  StandardNode made{.name = "🇭🇰 N",
                    .server = "2001:db8::1",
                    .port = 443,
                    .protocol = std::move(protocol),
                    .tls = std::move(tls),
                    .extra = NodeExtra(parse_json(extra).value())};
  made.id = derive_node_id(made);
  return made;
}

void expect_all_give(const StandardNode& expected, const std::vector<std::string>& documents) {
  const std::string json = nodes_to_json({&expected, 1});
  EXPECT_TRUE(parse_node_list_json(json).value() == std::vector{expected}) << json;
  for (const std::string& document : documents) {
    const auto nodes = SubscriptionParser::parse(document);
    EXPECT_EQ(nodes ? nodes_to_json(*nodes) : outcome(nodes), json) << document;
  }
}

TEST(Formats, AgreeOnEveryProtocol) {
  using Texts = std::vector<std::string>;
  const TlsConfig kSni{.enabled = true, .server_name = "s.example"};
  const std::pair<StandardNode, Texts> kCases[] = {
      {node(ShadowsocksProtocol{"2022-blake3-aes-128-gcm", "a+/=:b="}, {},
            R"({"udp-over-tcp":true})"),
       {link("ss://2022-blake3-aes-128-gcm:a+%2F%3D%3Ab%3D", "?uot=1"),
        clash("type: ss, cipher: 2022-blake3-aes-128-gcm, password: a+/=:b=, udp-over-tcp: true")}},
      // sing-box speaks the second version of UDP over TCP unless told otherwise; the engine the
      // first.
      {node(ShadowsocksProtocol{"aes-128-gcm", "p"}, {},
            R"({"udp-over-tcp":true,"udp-over-tcp-version":2})"),
       {clash("type: ss, cipher: aes-128-gcm, password: p, udp-over-tcp: true, "
              "udp-over-tcp-version: 2"),
        sing_box(R"("type":"shadowsocks","method":"aes-128-gcm","password":"p",
                    "udp_over_tcp":{"enabled":true})"),
        sing_box(R"("type":"shadowsocks","method":"aes-128-gcm","password":"p",
                    "udp_over_tcp":true)")}},
      {node(ShadowsocksProtocol{"aes-128-gcm", "p"}, {},
            R"({"udp-over-tcp":true,"udp-over-tcp-version":1,"mptcp":true,"udp":false})"),
       {clash("type: ss, cipher: aes-128-gcm, password: p, udp-over-tcp: true, "
              "udp-over-tcp-version: 1, mptcp: true, udp: false"),
        sing_box(R"("type":"shadowsocks","method":"aes-128-gcm","password":"p","network":"tcp",
                    "udp_over_tcp":{"enabled":true,"version":1},"tcp_multi_path":true)")}},

      {node(ShadowsocksProtocol{"rc4", "p"}, {},
            R"({"plugin":"obfs","plugin-opts":{"mode":"http","host":"1"}})"),
       {link("ss://" + b64("rc4:p"), "/?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3D1"),
        clash(
            "type: ss, cipher: rc4, password: p, plugin: obfs, plugin-opts: {mode: http, host: 1}"),
        sip008(R"("method":"rc4","password":"p","plugin":"simple-obfs",
                  "plugin_opts":"obfs=http;obfs-host=1")")}},

      {node(ShadowsocksProtocol{"rc4", "p"}, {}, R"({"plugin":"v2ray-plugin",
            "plugin-opts":{"mode":"websocket","tls":true,"mux":false,"path":"/a;b=c"}})"),
       {link("ss://" + b64("rc4:p"), R"(?plugin=v2ray-plugin;tls;mux=0;path=/a\;b\=c)"),
        sing_box(R"("type":"shadowsocks","method":"rc4","password":"p","plugin":"v2ray-plugin",
                    "plugin_opts":"path=/a\\;b=c;mux=0;tls")")}},

      // The outer layer's browser, ALPN and certificate check.
      {node(ShadowsocksProtocol{"rc4", "p"}, {},
            R"({"plugin":"shadow-tls","plugin-opts":{"host":"h","password":"q","version":3,
                "alpn":["h2"],"skip-cert-verify":true},"client-fingerprint":"firefox"})"),
       {clash(
            "type: ss, cipher: rc4, password: p, plugin: shadow-tls, client-fingerprint: firefox, "
            "plugin-opts: {host: h, password: q, version: 3, alpn: [h2], skip-cert-verify: true}"),
        R"({"outbounds":[
            {"type":"shadowsocks","tag":"🇭🇰 N","method":"rc4","password":"p","detour":"outer"},
            {"type":"shadowtls","tag":"outer","server":"2001:db8::1","server_port":443,"version":3,
             "password":"q","tls":{"enabled":true,"server_name":"h","alpn":["h2"],"insecure":true,
             "utls":{"enabled":true,"fingerprint":"firefox"}}}]})"}},

      {node(ShadowsocksProtocol{"rc4", "p"}, {},
            R"({"plugin":"shadow-tls","plugin-opts":{"host":"h","password":"1e3","version":3}})"),
       {link("ss://" + b64("rc4:p"), "?plugin=shadow-tls;host=h;passwd=1e3;v3=1"),
        clash("type: ss, cipher: rc4, password: p, plugin: shadow-tls, "
              "plugin-opts: {host: h, password: 1e3, version: 3}"),
        R"({"outbounds":[
            {"type":"shadowsocks","tag":"🇭🇰 N","method":"rc4","password":"p","detour":"outer"},
            {"type":"shadowtls","tag":"outer","server":"2001:db8::1","server_port":443,"version":3,
             "password":"1e3","tls":{"enabled":true,"server_name":"h"}}]})"}},

      // The plugin's TLS imitates the browser that the proxy names.
      {node(ShadowsocksProtocol{"rc4", "p"}, {},
            R"({"plugin":"restls","plugin-opts":{"host":"h","password":"q","version-hint":"tls13"},
                "client-fingerprint":"firefox"})"),
       {clash("type: ss, cipher: rc4, password: p, plugin: restls, client-fingerprint: firefox, "
              "plugin-opts: {host: h, password: q, version-hint: tls13}")}},
      {node(ShadowsocksProtocol{"rc4", "p"}, {},
            R"({"plugin":"obfs","plugin-opts":{"mode":"tls"}})"),
       {clash("type: ss, cipher: rc4, password: p, plugin: obfs, client-fingerprint: firefox, "
              "plugin-opts: {mode: tls}")}},

      {node(SsrProtocol{"rc4", "p", "auth_chain_a", "1:x", "http_simple", "h"}),
       {"ssr://" + b64(fmt::format("2001:db8::1:443:auth_chain_a:rc4:http_simple:{}/?obfsparam={}"
                                   "&protoparam={}&remarks={}",
                                   b64("p"), b64("h"), b64("1:x"), b64("🇭🇰 N"))),
        clash("type: ssr, cipher: rc4, password: p, protocol: auth_chain_a, protocol-param: '1:x', "
              "obfs: http_simple, obfs-param: h"),
        sing_box(R"("type":"shadowsocksr","method":"rc4","password":"p","protocol":"auth_chain_a",
                    "protocol_param":"1:x","obfs":"http_simple","obfs_param":"h")")}},

      {node(VmessProtocol{"u", 2, "zero", WebSocketTransport{"/w?ed=2048", {{"Host", "h"}}}}, kSni),
       {vmess(R"("port":"443","aid":"2","scy":"zero","net":"ws","path":"/w?ed=2048","host":"h",
                 "tls":"tls","sni":"s.example","alpn":"","fp":"")"),
        clash("type: vmess, uuid: u, alterId: 2, cipher: zero, tls: true, servername: s.example, "
              "network: ws, ws-opts: {path: /w, headers: {host: h}, max-early-data: 2048, "
              "early-data-header-name: Sec-WebSocket-Protocol}"),
        clash("type: vmess, uuid: u, alterId: '2', cipher: zero, tls: true, servername: s.example, "
              "network: ws, ws-path: '/w?ed=2048', ws-headers: {Host: h}"),
        sing_box(R"("type":"vmess","uuid":"u","alter_id":2,"security":"zero",
                    "tls":{"enabled":true,"server_name":"s.example"},
                    "transport":{"type":"ws","path":"/w","headers":{"Host":["h"]},
                      "max_early_data":2048,"early_data_header_name":"Sec-WebSocket-Protocol"})")}},

      {node(VmessProtocol{.uuid = "u", .transport = Http2Transport{"s.example", "/h"}}, kSni),
       {vmess(R"("port":443,"net":"h2","path":"/h","host":"s.example,other","tls":"tls")"),
        link("vmess://u", "?type=http&path=%2Fh&host=s.example&security=tls"),
        clash("type: vmess, uuid: u, tls: true, servername: s.example, network: h2, "
              "h2-opts: {path: /h, host: [s.example]}"),
        sing_box(R"("type":"vmess","uuid":"u","tls":{"enabled":true,"server_name":"s.example"},
                    "transport":{"type":"http","path":"/h","host":["s.example"]})")}},

      // The engine takes one of the hosts for each connection.
      {node(VmessProtocol{.uuid = "u", .transport = Http2Transport{"a", "/h", Texts{"b", "c"}}},
            {.enabled = true}),
       {clash("type: vmess, uuid: u, tls: true, network: h2, h2-opts: {path: /h, host: [a, b, c]}"),
        sing_box(R"("type":"vmess","uuid":"u","tls":{"enabled":true},
                    "transport":{"type":"http","path":"/h","host":["a","b","c"]})")}},

      // A TCP stream disguised as HTTP/1.1.
      {node(VmessProtocol{.uuid = "u",
                          .transport = HttpTransport{"PUT", {"/v"}, {{"Host", {"h"}}}}}),
       {vmess(R"("port":443,"net":"tcp","type":"http","path":"/v","host":"h","method":"PUT")"),
        link("vmess://u", "?type=tcp&headerType=http&path=%2Fv&host=h&method=PUT"),
        clash("type: vmess, uuid: u, network: http, "
              "http-opts: {method: PUT, path: [/v], headers: {Host: [h]}}")}},

      {node(VlessProtocol{.uuid = "u",
                          .transport = HttpTransport{{}, {"/a", "/b"}, {{"Via", {"x", "y"}}}}}),
       {clash("type: vless, uuid: u, network: http, "
              "http-opts: {path: [/a, /b], headers: {Via: [x, y], Empty: []}}")}},

      {node(VlessProtocol{"u", "xtls-rprx-vision"},
            {true, "s.example", false, {}, RealityConfig{"k", "0123"}, "ios"},
            R"({"packet-encoding":"xudp"})"),
       {link("vless://u",
             "?encryption=none&flow=xtls-rprx-vision&security=reality&sni=s.example"
             "&fp=ios&pbk=k&sid=0123&type=tcp&packetEncoding=xudp"),
        clash("type: vless, uuid: u, flow: xtls-rprx-vision, tls: true, servername: s.example, "
              "client-fingerprint: ios, reality-opts: {public-key: k, short-id: 0123, "
              "support-x25519mlkem768: false}, "
              "packet-encoding: xudp"),
        sing_box(R"("type":"vless","uuid":"u","flow":"xtls-rprx-vision","packet_encoding":"xudp",
                    "tls":{"enabled":true,"server_name":"s.example",
                      "utls":{"enabled":true,"fingerprint":"ios"},
                      "reality":{"enabled":true,"public_key":"k","short_id":"0123"}})")}},

      {node(VlessProtocol{"u", {}, {}, HttpUpgradeTransport{"/u", "h", {{{"User-Agent", "x"}}}}}),
       {clash("type: vless, uuid: u, network: ws, ws-opts: {path: /u, v2ray-http-upgrade: true, "
              "headers: {Host: h, User-Agent: x}}"),
        sing_box(R"("type":"vless","uuid":"u","transport":{"type":"httpupgrade","path":"/u",
                    "host":"h","headers":{"User-Agent":"x"}})")}},
      {node(VlessProtocol{"u", {}, {}, HttpUpgradeTransport{"/", {}, {}, true}}, {},
            R"({"ech-opts":{"enable":true,"config":"AAA="},"name-cert-verify":"c"})"),
       {clash("type: vless, uuid: u, network: ws, ech-opts: {enable: true, config: AAA=}, "
              "name-cert-verify: c, ws-opts: {v2ray-http-upgrade: true, "
              "v2ray-http-upgrade-fast-open: true}")}},

      {node(VmessProtocol{"u"}, {}, R"({"authenticated-length":true,"global-padding":true})"),
       {clash("type: vmess, uuid: u, authenticated-length: true, global-padding: true"),
        sing_box(
            R"("type":"vmess","uuid":"u","authenticated_length":true,"global_padding":true)")}},
      {node(VmessProtocol{"u"}, {}, R"({"tlsmirror-opts":{"primary-key":"k"}})"),
       {clash("type: vmess, uuid: u, tlsmirror-opts: {primary-key: k, unknown: x}")}},

      {node(VlessProtocol{"u", {}, "mlkem", HttpUpgradeTransport{"/", "h"}}),
       {link("vless://u", "?encryption=mlkem&security=none&type=httpupgrade&host=h"),
        clash("type: vless, uuid: u, encryption: mlkem, network: ws, "
              "ws-opts: {v2ray-http-upgrade: true, headers: {Host: h}}"),
        sing_box(R"("type":"vless","uuid":"u","encryption":"mlkem",
                    "transport":{"type":"httpupgrade","host":"h"})")}},

      {node(TrojanProtocol{"p", GrpcTransport{"g"}}, {true, {}, true, Texts{"h2", "http/1.1"}}),
       {link("TROJAN://p", "/?type=grpc&serviceName=g&allowInsecure=1&alpn=h2%2Chttp%2F1.1"),
        clash("type: trojan, password: p, network: grpc, grpc-opts: {grpc-service-name: g}, "
              "skip-cert-verify: true, alpn: [h2, http/1.1]"),
        sing_box(R"("type":"trojan","password":"p","transport":{"type":"grpc","service_name":"g"},
                    "tls":{"enabled":true,"insecure":true,"alpn":["h2","http/1.1"]})")}},

      {node(TrojanProtocol{"p", GrpcTransport{"g", "agent/1", 30}}, {.enabled = true},
            R"({"tfo":true,"ip-version":"ipv4-prefer","smux":{"enabled":true,"max-streams":4},
                "shadow-tls-opts":{"password":"s","version":3}})"),
       {clash(
           "type: trojan, password: p, tfo: true, ip-version: ipv4-prefer, network: grpc, "
           "grpc-opts: {grpc-service-name: g, grpc-user-agent: agent/1, ping-interval: 30}, "
           "smux: {enabled: true, max-streams: 4}, shadow-tls-opts: {password: s, version: 3}")}},
      {node(TrojanProtocol{"p"}, {.enabled = true},
            R"({"tfo":true,"ip-version":"ipv4-prefer","smux":{"enabled":true,"max-streams":4}})"),
       {sing_box(R"("type":"trojan","password":"p","tcp_fast_open":true,
                    "domain_strategy":"prefer_ipv4","multiplex":{"enabled":true,"max_streams":4})")}},

      {node(Hysteria2Protocol{"u:p", "salamander", "o", 50, 1000}, kSni,
            R"({"ports":"443,5000-6000","hop-interval":30})"),
       {"hy2://u:p@[2001:db8::1]:443,5000-6000/?obfs=salamander&obfs-password=o&sni=s.example"
        "&up=50&down=1000&hop-interval=30#🇭🇰 N",
        "hysteria2://u:p@[2001:db8::1]?mport=443,5000-6000&obfs=salamander&obfs-password=o"
        "&sni=s.example&upmbps=50&downmbps=1000&hop-interval=30#🇭🇰 N",
        clash("type: hysteria2, password: 'u:p', obfs: salamander, obfs-password: o, up: 50 Mbps, "
              "down: 1 Gbps, sni: s.example, ports: '443,5000-6000', hop-interval: 30"),
        sing_box(R"("type":"hysteria2","password":"u:p","obfs":{"type":"salamander","password":"o"},
                    "up_mbps":50,"down_mbps":1000,"server_ports":["443","5000:6000"],
                    "hop_interval":"30s","tls":{"enabled":true,"server_name":"s.example"})")}},

      // A pinned certificate is all that such a node checks.
      {node(Hysteria2Protocol{"p"},
            {.enabled = true,
             .server_name = "s.example",
             .insecure = true,
             .certificate_pin = "ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:"
                                "ab:ab:ab:ab:ab:ab:ab:ab:ab:ab"}),
       {"hy2://"
        "p@[2001:db8::1]:443?sni=s.example&insecure=1&pinSHA256=ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:"
        "ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab#🇭🇰 N",
        clash("type: hysteria2, password: p, sni: s.example, skip-cert-verify: true, "
              "fingerprint: "
              "'ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:"
              "ab:ab:ab:ab:ab'")}},

      {node(TuicProtocol{"u", "p:q", "bbr", "quic", true, true}, {.enabled = true}),
       {link("tuic://u:p%3Aq",
             "?congestion_control=bbr&udp_relay_mode=quic&disable_sni=1&reduce_rtt=1"),
        clash("type: tuic, uuid: u, password: 'p:q', congestion-controller: bbr, "
              "udp-relay-mode: quic, disable-sni: true, reduce-rtt: true"),
        sing_box(R"("type":"tuic","uuid":"u","password":"p:q","congestion_control":"bbr",
                    "udp_relay_mode":"quic","zero_rtt_handshake":true,"tls":{"disable_sni":true})")}},

      {node(WireGuardProtocol{"a/+=", "b/+=", "c", std::vector<uint8_t>{1, 2, 3}, 1280}, {},
            R"({"ip":"10.0.0.2","ipv6":"fd00::2"})"),
       {link("wireguard://a/+=",
             "?publickey=b/+=&presharedkey=c&reserved=1,2,3&mtu=1280"
             "&address=10.0.0.2/32,fd00::2/128"),
        link("wg://a%2F%2B%3D",
             "?publicKey=b%2F%2B%3D&presharedKey=c&reserved=AQID&mtu=1280"
             "&ip=10.0.0.2&ipv6=fd00::2"),
        clash("type: wireguard, private-key: a/+=, public-key: b/+=, pre-shared-key: c, "
              "reserved: [1, 2, 3], mtu: 1280, ip: 10.0.0.2/32, ipv6: 'fd00::2'"),
        sing_box(R"("type":"wireguard","private_key":"a/+=","peer_public_key":"b/+=","mtu":1280,
                    "pre_shared_key":"c","reserved":"AQID","local_address":["10.0.0.2","fd00::2"])"),
        R"({"endpoints":[{"type":"wireguard","tag":"🇭🇰 N","private_key":"a/+=","mtu":1280,
            "address":["fd00::2/128","10.0.0.2/32"],"peers":[{"address":"2001:db8::1","port":443,
            "public_key":"b/+=","pre_shared_key":"c","reserved":[1,2,3]}]}]})"}},

      {node(TuicProtocol{"u", "p"}, {.enabled = true},
            R"({"heartbeat-interval":10000,"udp-over-stream":true,"udp-over-stream-version":2})"),
       {clash("type: tuic, uuid: u, password: p, heartbeat-interval: 10000, udp-over-stream: true, "
              "udp-over-stream-version: 2"),
        sing_box(R"("type":"tuic","uuid":"u","password":"p","heartbeat":"10s",
                    "udp_over_stream":true)")}},

      {node(WireGuardProtocol{"a", "b"}, {},
            R"({"ip":"10.0.0.2","allowed-ips":["0.0.0.0/0"],"persistent-keepalive":25,
                "workers":2})"),
       {clash("type: wireguard, private-key: a, ip: 10.0.0.2, workers: 2, "
              "persistent-keepalive: 25, peers: [{server: 2001:db8::1, port: 443, public-key: b, "
              "allowed-ips: [0.0.0.0/0]}]"),
        R"({"endpoints":[{"type":"wireguard","tag":"🇭🇰 N","private_key":"a","workers":2,
            "address":["10.0.0.2/32"],"peers":[{"address":"2001:db8::1","port":443,
            "public_key":"b","allowed_ips":["0.0.0.0/0"],"persistent_keepalive_interval":25}]}]})"}},

      {node(
           AnyTlsProtocol{"p"}, {.enabled = true},
           R"({"idle-session-check-interval":30,"idle-session-timeout":120,"min-idle-session":5})"),
       {clash("type: anytls, password: p, idle-session-check-interval: 30, "
              "idle-session-timeout: 120, min-idle-session: 5"),
        sing_box(R"("type":"anytls","password":"p","idle_session_check_interval":"30s",
                    "idle_session_timeout":"1m60s","min_idle_session":5)")}},

      // Keys of the engine's own that no field holds stay as the document wrote them.
      {node(TuicProtocol{.token = "t"}, {.enabled = true},
            R"({"request-timeout":8000,"cwnd":10,"fast-open":true,"max-open-streams":"20"})"),
       {clash("type: tuic, token: t, request-timeout: 8000, cwnd: 10, fast-open: true, "
              "max-open-streams: '20', heartbeat: 3s")}},

      {node(Hysteria2Protocol{"p"}, {.enabled = true},
            R"({"cwnd":16,"udp-mtu":"1300","max-stream-receive-window":8388608,
                "realm-opts":{"enable":true,"token":"t"}})"),
       {clash("type: hysteria2, password: p, cwnd: 16, udp-mtu: '1300', "
              "max-stream-receive-window: 8388608, "
              "realm-opts: {enable: true, token: t, certificate: /etc/c}")}},

      // Version 4: a token in place of the user and password.
      {node(TuicProtocol{.token = "t"}, {.enabled = true}),
       {link("tuic://t"), clash("type: tuic, token: t")}},

      {node(WireGuardProtocol{"a", "b"}, {},
            R"({"ip":"10.0.0.2","allowed-ips":["0.0.0.0/0"],"remote-dns-resolve":true,
                "dns":["1.1.1.1"],"amnezia-wg-option":{"jc":4,"h1":"1"}})"),
       {clash("type: wireguard, private-key: a, ip: 10.0.0.2, remote-dns-resolve: true, "
              "dns: [1.1.1.1], amnezia-wg-option: {jc: 4, h1: '1'}, "
              "peers: [{server: 2001:db8::1, port: 443, public-key: b, "
              "allowed-ips: [0.0.0.0/0]}]")}},

      {node(AnyTlsProtocol{"p"}, kSni,
            R"({"ech-opts":{"enable":true,"config":"AEX+DQBB","query-server-name":"q.example"}})"),
       {clash("type: anytls, password: p, sni: s.example, "
              "ech-opts: {enable: true, config: AEX+DQBB, query-server-name: q.example}"),
        sing_box(R"("type":"anytls","password":"p","tls":{"server_name":"s.example",
                    "ech":{"enabled":true,"query_server_name":"q.example",
                      "config":["-----BEGIN ECH CONFIGS-----","AEX+","DQBB",
                                "-----END ECH CONFIGS-----"]}})")}},

      {node(AnyTlsProtocol{"p"}, kSni),
       {link("anytls://p", "/?sni=s.example&insecure=0"),
        clash("type: anytls, password: p, sni: s.example"),
        sing_box(R"("type":"anytls","password":"p","tls":{"server_name":"s.example"})")}},

      {node(ShadowTlsProtocol{"p", 3}, {.enabled = true}),
       {sing_box(R"("type":"shadowtls","password":"p","version":3)")}},
  };
  for (const auto& [expected, documents] : kCases) expect_all_give(expected, documents);
}

// Only another node of the same document can be a hop; a group or a built-in is none.
TEST(Formats, KeepTheIdOfTheNodeThatAProxyIsReachedThrough) {
  const std::string kDocuments[] = {
      R"(proxies:
  - {name: wg, type: wireguard, server: a, port: 1, private-key: k, public-key: k, ip: 10.0.0.2,
     dialer-proxy: hop}
  - {name: hop, type: ss, server: b, port: 2, cipher: rc4, password: p}
  - {name: to-group, type: ss, server: c, port: 3, cipher: rc4, password: p, dialer-proxy: PROXY}
  - {name: to-itself, type: ss, server: d, port: 4, cipher: rc4, password: p,
     dialer-proxy: to-itself})",
      R"({"outbounds":[
  {"tag":"wg","type":"wireguard","server":"a","server_port":1,"private_key":"k",
   "peer_public_key":"k","local_address":["10.0.0.2/32"],"detour":"hop"},
  {"tag":"hop","type":"shadowsocks","server":"b","server_port":2,"method":"rc4","password":"p"},
  {"tag":"to-group","type":"shadowsocks","server":"c","server_port":3,"method":"rc4",
   "password":"p","detour":"PROXY"},
  {"tag":"to-itself","type":"shadowsocks","server":"d","server_port":4,"method":"rc4",
   "password":"p","detour":"to-itself"},
  {"tag":"PROXY","type":"selector","outbounds":["hop"]}]})",
  };
  for (const std::string& document : kDocuments) {
    const auto nodes = SubscriptionParser::parse(document).value();
    ASSERT_EQ(nodes.size(), 4);
    EXPECT_EQ(nodes[0].extra.entries(),
              Json({{"ip", "10.0.0.2"}, {std::string(kDialerNodeKey), nodes[1].id}}));
    for (const StandardNode& node : std::span(nodes).subspan(1)) {
      EXPECT_EQ(node.extra.entries(), Json::object()) << node.name;
    }
  }
}

// Read as another transport, server or mode, such a node would reach nothing.
TEST(Formats, LeaveOutWhatNoNodeOfTheEngineMeans) {
  const std::string kDocuments[] = {
      clash("type: trojan, password: p, network: quic"),
      clash("type: vmess, uuid: u, network: kcp"),
      sing_box(R"("type":"vmess","uuid":"u","tls":{"enabled":true},"transport":{"type":"quic"})"),
      sing_box(R"("type":"trojan","password":"p","network":"udp")"),
      sing_box(R"("type":"anytls","password":"p",
                  "tls":{"enabled":true,"ech":{"enabled":true,"config_path":"/etc/ech.pem"}})"),
      R"({"outbounds":[
          {"type":"trojan","tag":"N","password":"p","detour":"outer","tls":{"enabled":true}},
          {"type":"shadowtls","tag":"outer","server":"a.example","server_port":443,"version":3,
           "password":"q","tls":{"enabled":true,"server_name":"h"}}]})",
      "ss://" + b64("rc4:p") + "@:1000,:2000,:3000#N",
      "vmess://u@[::1]:1000,[::1]:2000,[::1]:3000#N",
      "trojan://p@[2001:db8::1:443#N",
      "proxies:\n  - {name: N, type: ss, server: 'a.example,b.example', port: 1, cipher: rc4, "
      "password: p}",
  };
  for (const std::string& document : kDocuments) {
    const auto nodes = SubscriptionParser::parse(document);
    EXPECT_TRUE(!nodes || nodes->empty()) << document << "\n"
                                          << (nodes ? nodes_to_json(*nodes) : outcome(nodes));
  }
}

TEST(Formats, LeavePasswordsAlone) {
  for (const std::string password : {"0123", "1e3", "true", "p@ss:w/rd#", "a+b%20密"}) {
    const std::string fields = fmt::format(R"("method":"rc4","password":"{}")", password);
    expect_all_give(
        node(ShadowsocksProtocol{"rc4", password}),
        {link("ss://" + b64("rc4:" + password)), link("ss://rc4:" + percent_encode(password)),
         "ss://" + base64_encode("rc4:" + password + "@[2001:db8::1]:443") + "#🇭🇰 N",
         clash("type: ss, cipher: rc4, password: " + password),
         sing_box(R"("type":"shadowsocks",)" + fields), sip008(fields)});
  }
}

}  // namespace
}  // namespace nimbo
