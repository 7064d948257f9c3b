#include "config/document/node_proxy.h"

#include "base/encoding.h"
#include "config/sample_config.h"
#include "support/assertions.h"

namespace nimbo {
namespace {

using testing::HasSubstr;

struct Case {
  Protocol protocol;
  std::string_view expected;
  std::string_view extra = "{}";
  TlsConfig tls;
  std::string server = "192.0.2.2";
  bool udp = true;

  TextResult<OrderedJson> build() const {
    StandardNode node = sample_node("ignored", protocol, server);
    node.tls = tls;
    node.extra = NodeExtra(parse_json(extra).value());
    return build_mihomo_proxy(node, "N");
  }
};

std::string key_of_size(size_t bytes) { return base64_encode(std::string(bytes, '\0')); }

// An X25519 public key as the engine reads it.
const std::string kRealityKey =
    base64_encode(std::string(32, 'k'), {.url_safe = true, .padding = Base64Padding::Absent});

TEST(NodeProxy, WritesEachProtocolInTheEnginesKeys) {
  const Case cases[] = {
      {VmessProtocol{"u", 2, "AUTO", WebSocketTransport{"", {{"Host", "h"}}}},
       R"("type":"vmess","uuid":"u","alterId":2,"cipher":"auto","network":"ws",
          "ws-opts":{"path":"","headers":{"Host":"h"}})"},
      {VmessProtocol{"u", 0, "zero", Http2Transport{"h", "/p"}},
       R"("type":"vmess","uuid":"u","alterId":0,"cipher":"zero","network":"h2",
          "h2-opts":{"path":"/p","host":["h"]},"tls":true,"skip-cert-verify":true)",
       "{}",
       {.enabled = true, .insecure = true},
       "node.example"},
      {VmessProtocol{"u", 0, "none", Http2Transport{"h", {}, {{"i", "j"}}}},
       R"("type":"vmess","uuid":"u","alterId":0,"cipher":"none","network":"h2",
          "h2-opts":{"host":["h","i","j"]})"},
      {VmessProtocol{"u", 0, "none", HttpTransport{"GET", {"/a", "/b"}, {{"Host", {"h", "i"}}}}},
       R"("type":"vmess","uuid":"u","alterId":0,"cipher":"none","network":"http",
          "http-opts":{"method":"GET","path":["/a","/b"],"headers":{"Host":["h","i"]}})"},
      {VmessProtocol{"u"},
       R"("type":"vmess","uuid":"u","alterId":0,"cipher":"auto","mptcp":true,
          "global-padding":true,"packet-addr":1)",
       R"({"global-padding":true,"authenticated-length":"yes","packet-addr":1,"mptcp":true})"},
      {VlessProtocol{"u", {}, {}, HttpTransport{}},
       R"("type":"vless","uuid":"u","network":"http","http-opts":{})"},
      {VlessProtocol{"u", "none", " None ", HttpUpgradeTransport{"/p", "h"}},
       R"("type":"vless","uuid":"u","flow":"none","network":"ws",
          "ws-opts":{"path":"/p","headers":{"Host":"h"},"v2ray-http-upgrade":true})"},
      {VlessProtocol{"u", "xtls-rprx-vision-udp443", {}, GrpcTransport{"s"}},
       R"("type":"vless","uuid":"u","flow":"xtls-rprx-vision-udp443","network":"grpc",
          "grpc-opts":{"grpc-service-name":"s"},"tls":true,"servername":"n","sni":"n",
          "client-fingerprint":"chrome","reality-opts":{"public-key":"a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s","short-id":""})",
       "{}",
       {.enabled = true, .server_name = "n", .reality = RealityConfig{kRealityKey}}},
      {VlessProtocol{"u"},
       R"("type":"vless","uuid":"u","tls":true,"client-fingerprint":"chrome",
          "reality-opts":{"public-key":"a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s","short-id":"",
          "support-x25519mlkem768":true})",
       "{}",
       {.enabled = true, .reality = RealityConfig{kRealityKey, {}, true}}},
      {ShadowsocksProtocol{"AES-128-GCM", "p"},
       R"("type":"ss","cipher":"aes-128-gcm","password":"p",
          "smux":{"enabled":true,"protocol":"yamux"})",
       R"({"smux":{"enabled":true,"protocol":"yamux"},"hop-interval":"15-30"})"},
      {ShadowsocksProtocol{"2022-blake3-aes-128-gcm", "AAAAAAAAAAAAAAAAAAAAAB=="},
       R"("type":"ss","cipher":"2022-blake3-aes-128-gcm","password":"AAAAAAAAAAAAAAAAAAAAAB==",
          "plugin":"obfs","plugin-opts":{"mode":"http"},"udp-over-tcp":true)",
       R"({"plugin":"obfs","plugin-opts":{"mode":"http"},"udp-over-tcp":true,"tfo":"1","udp":0})"},
      // Only a plugin that speaks TLS itself reads the browser to imitate.
      {ShadowsocksProtocol{"none", "p"},
       R"("type":"ss","cipher":"none","password":"p","plugin":"shadow-tls",
          "plugin-opts":{"host":"h"},"client-fingerprint":"safari")",
       R"({"plugin":"shadow-tls","plugin-opts":{"host":"h"},"client-fingerprint":"safari"})"},
      {ShadowsocksProtocol{"none", "p"},
       R"("type":"ss","cipher":"none","password":"p","plugin":"obfs","plugin-opts":{"mode":"tls"})",
       R"({"plugin":"obfs","plugin-opts":{"mode":"tls"},"client-fingerprint":"safari"})"},
      {SsrProtocol{"RC4-MD5", "p", "", "", "", "o"},
       R"("type":"ssr","cipher":"rc4-md5","password":"p","protocol":"origin","obfs":"plain",
          "obfs-param":"o")"},
      {TrojanProtocol{"p"},
       R"("type":"trojan","password":"p","tls":true,"servername":"t.example","sni":"t.example")",
       "{}",
       {},
       "t.example"},
      {Hysteria2Protocol{"p", "salamander", "o", 5},
       R"("type":"hysteria2","password":"p","obfs":"salamander","obfs-password":"o","up":5,
          "down":100,"tls":true,"alpn":["h3"],"ports":"1000-2000,3000","hop-interval":30)",
       R"({"hop-interval":30,"ports":"1000-2000,3000"})"},
      {Hysteria2Protocol{"p"},
       R"("type":"hysteria2","password":"p","up":100,"down":100,"tls":true,"alpn":["h3"],
          "hop-interval":"30")",
       R"({"hop-interval":"30","ports":"20000-abc","smux":{"enabled":true,"protocol":"bogus"}})"},
      // The engine reads neither a fraction nor a negative number as a port, nor text as a flag.
      {Hysteria2Protocol{"p"},
       R"("type":"hysteria2","password":"p","up":100,"down":100,"tls":true,"alpn":["h3"],
          "smux":{"brutal-opts":{"up":100},"enabled":1,"max-streams":"0x10"})",
       R"({"ports":-5,"smux":{"enabled":1,"max-streams":"0x10","brutal-opts":{"up":100}}})"},
      {Hysteria2Protocol{"p"},
       R"("type":"hysteria2","password":"p","up":100,"down":100,"tls":true,"alpn":["h3"],
          "ports":443)",
       R"({"ports":443,"smux":{"enabled":true,"brutal-opts":{"enabled":"yes"}}})"},
      {Hysteria2Protocol{"p"},
       R"("type":"hysteria2","password":"p","up":100,"down":100,"tls":true,"alpn":["h3"])",
       R"({"ports":1.5,"smux":{"enabled":true,"max-connections":"four"}})"},
      {TuicProtocol{"u", "p", "", "", false},
       R"("type":"tuic","uuid":"u","password":"p","congestion-controller":"","reduce-rtt":false,
          "disable-sni":false,"tls":true,"alpn":["h3"])",
       R"({"ports":"1-2-3"})"},
      {WireGuardProtocol{"AAAA", "BBBB", "CCCC", {{1, 2, 3}}, 1400},
       R"("type":"wireguard","private-key":"AAAA","public-key":"BBBB","ip":"10.0.0.2",
          "pre-shared-key":"CCCC","reserved":[1,2,3],"mtu":1400)",
       R"({"ip":"10.0.0.2/32","ipv6":"nonsense"})"},
      {AnyTlsProtocol{"p"}, R"("type":"anytls","password":"p","tls":true)"},
      {AnyTlsProtocol{"p"},
       R"("type":"anytls","password":"p","tls":true,"idle-session-timeout":"30")",
       R"({"idle-session-timeout":"30","min-idle-session":"two","disable-reuse":true})"},
      {TuicProtocol{.token = "t"},
       R"("type":"tuic","token":"t","reduce-rtt":false,"tls":true,"alpn":["h3"],
          "request-timeout":"8000","fast-open":1)",
       R"({"request-timeout":"8000","fast-open":1,"cwnd":"many","heartbeat":"3s"})"},
      {WireGuardProtocol{"AAAA", "BBBB"},
       R"("type":"wireguard","private-key":"AAAA","public-key":"BBBB","ip":"10.0.0.2",
          "amnezia-wg-option":{"h1":"1","jc":4},"allowed-ips":["0.0.0.0/0"])",
       R"({"ip":"10.0.0.2","allowed-ips":["0.0.0.0/0"],"amnezia-wg-option":{"jc":4,"h1":"1"},
           "dns":"1.1.1.1"})"},
      {WireGuardProtocol{"AAAA", "BBBB"},
       R"("type":"wireguard","private-key":"AAAA","public-key":"BBBB","ip":"10.0.0.2")",
       R"({"ip":"10.0.0.2","amnezia-wg-option":{"jc":"four"}})"},
      {VmessProtocol{"u", 0, "auto", GrpcTransport{"s", "agent/1", 30}},
       R"("type":"vmess","uuid":"u","alterId":0,"cipher":"auto","network":"grpc",
          "grpc-opts":{"grpc-service-name":"s","grpc-user-agent":"agent/1","ping-interval":30})"},
      {VlessProtocol{"u", {}, {}, HttpUpgradeTransport{"/p", "h", {{{"User-Agent", "x"}}}, true}},
       R"("type":"vless","uuid":"u","network":"ws","ws-opts":{"path":"/p",
          "headers":{"User-Agent":"x","Host":"h"},"v2ray-http-upgrade":true,
          "v2ray-http-upgrade-fast-open":true})"},
      // A layer in place of TLS keeps only the keys that the engine reads of it.
      {TrojanProtocol{"p"},
       R"("type":"trojan","password":"p","tls":true,"ech-opts":{"enable":true},
          "name-cert-verify":"c","shadow-tls-opts":{"password":"s","version":3})",
       R"({"shadow-tls-opts":{"password":"s","version":3,"certificate":"/etc/x"},
           "ech-opts":{"enable":true},"name-cert-verify":"c","udp":false})",
       {},
       "192.0.2.2",
       false},
      {VmessProtocol{"u"},
       R"("type":"vmess","uuid":"u","alterId":0,"cipher":"auto",
          "restls-opts":{"version-hint":"tls13"},"tlsmirror-opts":{"primary-key":"k"})",
       R"({"tlsmirror-opts":{"primary-key":"k"},"restls-opts":{"version-hint":"tls13"}})"},
      {Hysteria2Protocol{"p"},
       R"("type":"hysteria2","password":"p","up":100,"down":100,"tls":true,"alpn":["h3"],
          "realm-opts":{"enable":true,"server-url":"https://r.example"})",
       R"({"realm-opts":{"enable":true,"server-url":"https://r.example","certificate":"c"}})"},
      {AnyTlsProtocol{"p"},
       R"("type":"anytls","password":"p","tls":true,"skip-cert-verify":true,
          "fingerprint":"0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f")",
       "{}",
       {.enabled = true,
        .insecure = true,
        .certificate_pin = "0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f"}},
  };
  for (const Case& test : cases) {
    const auto expected = fmt::format(R"({{"name":"N","server":"{}","port":443,"udp":{},{}}})",
                                      test.server, test.udp, test.expected);
    EXPECT_EQ(dump_json(test.build().value_or("refused")), dump_json(ordered(expected)));
  }
}

TEST(NodeProxy, RefusesWhatTheEngineCouldNotLoad) {
  const ShadowsocksProtocol ss{"aes-128-gcm", "p"};
  const Case cases[] = {
      {TrojanProtocol{},
       "信息节点（server=localhost port=443），非可连接出站",
       "{}",
       {},
       "localhost"},
      {VlessProtocol{"u", "xtls-rprx-direct"},
       "VLESS 节点「N」flow='xtls-rprx-direct' mihomo 不支持，无法加载"},
      {VlessProtocol{"u", {}, "aes"}, "encryption 非法（"},
      {ShadowsocksProtocol{"", "p"}, "SS 节点「N」cipher 为空，mihomo 无法加载"},
      {ShadowsocksProtocol{"none", ""}, "password 为空"},
      {ShadowsocksProtocol{"2022-blake3-aes-128-gcm", key_of_size(32)}, "定长 base64 PSK"},
      {ShadowsocksProtocol{"2022-blake3-aes-256-gcm", key_of_size(32) + ":" + key_of_size(16)},
       "定长 base64 PSK"},
      {ss, "plugin=obfs 但 plugin-opts 为空", R"({"plugin":"obfs","plugin-opts":{}})"},
      {ss, "plugin-opts 不完整", R"({"plugin":"restls","plugin-opts":{"host":"h"}})"},
      {ss, "plugin-opts 不完整",
       R"({"plugin":"restls","plugin-opts":{"host":"h","password":"p","version-hint":"tls9"}})"},
      {ss, "plugin=v2ray-plugin 的 plugin-opts.mux 取值非法",
       R"({"plugin":"v2ray-plugin","plugin-opts":{"mode":"websocket","mux":"yes"}})"},
      {ss, "plugin-opts.ech-opts.enable 取值非法",
       R"({"plugin":"v2ray-plugin","plugin-opts":{"mode":"websocket","ech-opts":{"enable":"1"}}})"},
      {ss, "plugin-opts.headers 取值非法",
       R"({"plugin":"v2ray-plugin","plugin-opts":{"mode":"websocket","headers":{"a":[]}}})"},
      {ss, "plugin=obfs 的 plugin-opts.host 取值非法",
       R"({"plugin":"obfs","plugin-opts":{"mode":"tls","host":["a","b"]}})"},
      {ss, "plugin-opts.version 取值非法",
       R"({"plugin":"shadow-tls","plugin-opts":{"host":"h","version":"two"}})"},
      {ss, "plugin-opts.alpn 取值非法",
       R"({"plugin":"shadow-tls","plugin-opts":{"host":"h","alpn":"h2"}})"},
      {ShadowsocksProtocol{"aes-999-gcm", "p"}, "SS 节点「N」cipher=aes-999-gcm mihomo 不支持"},
      {ShadowsocksProtocol{"rc4", "p"}, "SS 节点「N」cipher=rc4 mihomo 不支持"},
      {ShadowsocksProtocol{"chacha20-poly1305", "p"}, "cipher=chacha20-poly1305 mihomo 不支持"},
      {SsrProtocol{"camellia-128-cfb", "p"}, "SSR 节点「N」cipher=camellia-128-cfb mihomo 不支持"},
      {ShadowsocksProtocol{"2022-BLAKE3-AES-128-GCM", "c2hvcnQ="}, "定长 base64 PSK"},
      {SsrProtocol{"aes-128-gcm", "p"}, "SSR 节点「N」cipher=aes-128-gcm mihomo 不支持"},
      {SsrProtocol{"rc4-md5", "p", "x", {}, "y"}, "protocol=x mihomo 不支持"},
      {SsrProtocol{"aes-256-cfb", "p", "", {}, "y"}, "obfs=y mihomo 不支持"},
      {Hysteria2Protocol{"p", "xor"}, "obfs='xor' mihomo 不支持"},
      {Hysteria2Protocol{"p", "gecko", "o"}, "obfs='gecko' mihomo 不支持"},
      {Hysteria2Protocol{"p", "salamander"}, "但缺 obfs-password"},
      {VlessProtocol{"u"},
       "节点「N」REALITY public-key 非法",
       "{}",
       {.enabled = true, .reality = RealityConfig{"!!"}}},
      {VlessProtocol{"u"},
       "REALITY public-key 非法",
       "{}",
       {.enabled = true, .reality = RealityConfig{key_of_size(32)}}},
      {VlessProtocol{"u"},
       "REALITY short-id 非法",
       "{}",
       {.enabled = true, .reality = RealityConfig{kRealityKey, "abc"}}},
      {VlessProtocol{"u"},
       "REALITY short-id 非法",
       "{}",
       {.enabled = true, .reality = RealityConfig{kRealityKey, "0123456789abcdef01"}}},
      {WireGuardProtocol{"", "AAAA"}, "WireGuard 节点「N」private-key 为空",
       R"({"ip":"10.0.0.2"})"},
      {WireGuardProtocol{"AAAA", "", "!"}, "preshared-key 不是合法 base64"},
      {WireGuardProtocol{"AAAA", "AAAA"}, "缺可用的本地接口地址", R"({"ip":"x"})"},
      {WireGuardProtocol{"AAAA", "AAAA"}, "header-protection-key 不是合法 base64",
       R"({"ip":"10.0.0.2","amnezia-wg-option":{"header-protection-key":"AAA"}})"},
      {WireGuardProtocol{"AAAA", "AAAA"}, "header-protection-key 不是合法 base64",
       R"({"ip":"10.0.0.2","amnezia-wg-option":{"header-protection-key":7}})"},
      {ShadowTlsProtocol{}, "无法编出 ShadowTLS 节点 'N'"},
      {AnyTlsProtocol{"p"}, "证书指纹（fingerprint）非法", "{}", {.certificate_pin = "chrome"}},
      // Written otherwise, the node would reach its server in a way that the server does not speak.
      {VmessProtocol{"u", 0, "auto", QuicTransport{}}, "传输方式 quic mihomo 不支持"},
      {TrojanProtocol{"p"}, "shadow-tls-opts 取值非法", R"({"shadow-tls-opts":{"version":"3a"}})"},
      {VmessProtocol{"u"}, "tlsmirror-opts 取值非法", R"({"tlsmirror-opts":"on"})"},
      {AnyTlsProtocol{"p"}, "jls-opts 取值非法", R"({"jls-opts":{"password":"j"}})"},
      // Either of these the engine takes; both together, it refuses the whole document.
      {TrojanProtocol{"p"}, "同时有多种 TLS 伪装层",
       R"({"shadow-tls-opts":{"password":"s"},"jls-opts":{"username":"u","password":"j"}})"},
      {VlessProtocol{"u"},
       "同时有多种 TLS 伪装层",
       R"({"restls-opts":{"password":"r"}})",
       {.enabled = true, .reality = RealityConfig{kRealityKey}}},
      {Hysteria2Protocol{"p"}, "realm 与端口跳跃不能并用",
       R"({"realm-opts":{"enable":true},"ports":"1000-2000"})"},
  };
  for (const Case& test : cases) EXPECT_THAT(outcome(test.build()), HasSubstr(test.expected));
}

}  // namespace
}  // namespace nimbo
