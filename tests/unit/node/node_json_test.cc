#include "node/node_json.h"

#include <cmath>

#include "node/identity.h"
#include "support/assertions.h"

namespace nimbo {
namespace {

StandardNode sample() {
  return {.id = "1",
          .name = "香港",
          .server = "HK.example.com",
          .port = 443,
          .protocol = TrojanProtocol{"secret", WebSocketTransport{"/ws", {{"Host", "h"}}}},
          .tls = {.enabled = true, .reality = RealityConfig{"key"}},
          .latency = {NodeLatency::Kind::Value, 42},
          .rate = 1.5,
          .extra = NodeExtra(Json{{"tfo", true}})};
}

constexpr std::string_view kProtocol =
    R"({"headers":{"Host":"h"},"password":"secret","path":"/ws","transport_type":"websocket",)"
    R"("type":"trojan"})";
constexpr std::string_view kTls =
    R"({"alpn":null,"enabled":true,"fingerprint":null,"insecure":false,)"
    R"("reality":{"public_key":"key","short_id":null},"server_name":null})";

TEST(NodeJson, WritesTheStoredFormAndReadsItBack) {
  std::vector nodes = {sample()};
  EXPECT_EQ(nodes_to_json(nodes),
            fmt::format(R"([{{"id":"1","name":"香港","server":"HK.example.com","port":443,)"
                        R"("protocol":{},"tls":{},"group":null,"subscription_id":null,)"
                        R"("latency":{{"Value":42}},"rate":1.5,"extra":{{"tfo":true}}}}])",
                        kProtocol, kTls));
  nodes.push_back({.group = "g", .subscription_id = "s", .latency = {NodeLatency::Kind::Timeout}});
  EXPECT_EQ(parse_node_list_json(nodes_to_json(nodes)).value(), nodes);
  EXPECT_FALSE(serialize_node_value(nodes[1]).contains("rate"));
  EXPECT_TRUE(serialize_node_value({.rate = NAN}).at("rate").is_null());
}

TEST(NodeJson, RefusesWhatIsNoNode) {
  for (const char* patch :
       {R"({"port":65536})", R"({"port":80.0})", R"({"name":null})", R"({"latency":"Slow"})",
        R"({"extra":[]})", R"({"protocol":{"type":"socks"}})", R"({"protocol":{"password":null}})",
        R"({"protocol":{"transport_type":"kcp"}})", R"({"tls":{"alpn":"h2"}})"}) {
    Json value = serialize_node_value(sample());
    value.merge_patch(parse_json(patch).value());
    EXPECT_FALSE(node_from_value(value)) << patch;
    EXPECT_FALSE(parse_node_list_json("[" + dump_json(value) + "]")) << patch;
  }
  const std::string one = dump_json(serialize_node_value(sample()));
  EXPECT_TRUE(is_ok(parse_node_json(one)));
  EXPECT_FALSE(parse_node_json(one + "x"));
  EXPECT_FALSE(parse_node_list_json(one));
  EXPECT_THAT(parse_string_list_json(R"( ["a"] )").value(), testing::ElementsAre("a"));
  EXPECT_FALSE(parse_string_list_json(R"(["a", 1])"));
}

TEST(NodeIdentity, DedupKeyLeavesOutTheNameAndToleratesAnyValue) {
  EXPECT_EQ(node_dedup_key(sample()),
            fmt::format(R"(trojan|hk.example.com:443|{}|{}|{{"tfo":true}})", kProtocol, kTls));
  StandardNode plain = sample();
  plain.extra = NodeExtra(Json::object());
  EXPECT_EQ(node_dedup_key(plain), fmt::format("trojan|hk.example.com:443|{}|{}", kProtocol, kTls));
  StandardNode multiplexed = plain;
  multiplexed.extra = NodeExtra(Json{{"smux", {{"enabled", true}}}});
  EXPECT_NE(node_dedup_key(multiplexed), node_dedup_key(plain));
  EXPECT_EQ(node_dedup_key(Json{{"protocol", "ss"}, {"port", -1}, {"tls", nullptr}}),
            R"(ss|:|"ss"|null)");
  EXPECT_EQ(node_dedup_key(Json(7)), "|:||");
}

TEST(NodeIdentity, SignatureIgnoresOrderAndMeasurementsButNotCredentials) {
  std::vector before = {sample(), StandardNode{.name = "other"}};
  std::vector after = {before[1], before[0]};
  after[1].latency = {};
  EXPECT_EQ(node_set_signature(before), node_set_signature(after));
  std::get<TrojanProtocol>(after[1].protocol).password = "changed";
  EXPECT_NE(node_set_signature(before), node_set_signature(after));
}

}  // namespace
}  // namespace nimbo
