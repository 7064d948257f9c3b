#include "core/pre_proxy/pre_proxy.h"

#include "base/json.h"
#include "core/settings/app_settings.h"
#include "engine/engine_context.h"
#include "node/standard_node.h"
#include "support/assertions.h"

namespace nimbo {
namespace {

constexpr const char* kAddress = "http://127.0.0.1:2091";

std::string node(std::string_view name, std::string_view rest = R"("type":"ss","port":1)") {
  return fmt::format(R"({{"name":"{}","server":"s",{}}})", name, rest);
}

class PreProxyTest : public testing::Test {
 protected:
  void configure(std::vector<std::string> nodes, bool forced = false) {
    proxy.apply_preproxy_settings({.enabled = true, .forced = forced, .nodes = std::move(nodes)});
  }

  void integrate() {
    proxy.prepare_integration();
    proxy.mark_integrated(proxy.integrated_preproxy_port());
  }

  void fail_times(int count) {
    while (count-- > 0) proxy.report_failure();
  }

  std::optional<std::string> published() { return proxy.slot().published_pre_proxy_address(); }

  EngineContext engines;
  PreProxy proxy{engines};
};

TEST_F(PreProxyTest, ConvertsWhatTheEngineCanRunAndDropsRepeatedNames) {
  configure({node("a", R"("type":" VLESS ","port":443,"uuid":"u","network":"ws","sni":"n",
                          "tls":true,"reality-opts":{"public-key":"k","short-id":"1"},
                          "udp":false,"ws-opts":1)"),
             node("b", R"("type":"socks5","port":1)"), node("a"), node("A"),
             node("c", R"("type":"ss","port":1,"plugin":"obfs","smux":{"enabled":true},
                          "plugin-opts":{"mode":"http","host":"h.example"})")});

  const std::vector<StandardNode> nodes = proxy.preproxy_standard_nodes();

  ASSERT_EQ(nodes.size(), 3);
  EXPECT_EQ(nodes[0],
            (StandardNode{
                .id = "preproxy-a",
                .name = "PreProxy-a",
                .server = "s",
                .port = 443,
                .protocol = VlessProtocol{.uuid = "u", .transport = WebSocketTransport{"/"}},
                .tls = {.enabled = true, .server_name = "n", .reality = RealityConfig{"k", "1"}},
                .group = "PreProxy",
                .extra = NodeExtra(Json{{"udp", false}}),
            }));
  EXPECT_EQ(nodes[1].protocol, Protocol(ShadowsocksProtocol{.method = "aes-256-gcm"}));
  // Read like any other node: the plugin and the engine's own keys go with it.
  EXPECT_EQ(nodes[2].name, "PreProxy-c");
  EXPECT_EQ(nodes[2].extra.entries(), parse_json(R"({"plugin":"obfs","smux":{"enabled":true},
      "plugin-opts":{"mode":"http","host":"h.example"}})")
                                          .value());
}

TEST_F(PreProxyTest, OneBadNodeKeepsThePreviousList) {
  configure({node("old")});
  for (const char* bad : {R"("type":"ss")", R"("type":"ss","port":"443")",
                          R"("type":"ss","port":65536)", R"("type":"ss","port":1,"reality-opts":1)",
                          R"("type":"ss","port":1,"method":"m","cipher":"m")"}) {
    configure({node("good"), node("bad", bad)});
    EXPECT_EQ(proxy.preproxy_standard_nodes().at(0).name, "PreProxy-old") << bad;
  }
}

TEST_F(PreProxyTest, HasAnAddressOnlyWhileTheMainEngineCarriesIt) {
  configure({node("a")});
  EXPECT_TRUE(proxy.needs_restart());
  proxy.prepare_integration();
  EXPECT_EQ(proxy.get_proxy_url_forced(), std::nullopt);

  proxy.mark_integrated(proxy.integrated_preproxy_port());
  EXPECT_EQ(proxy.get_pre_proxy_url(), kAddress);
  EXPECT_EQ(published(), kAddress);
  EXPECT_FALSE(proxy.needs_restart());

  proxy.switch_to_standalone();
  EXPECT_EQ(published(), std::nullopt);
  EXPECT_TRUE(proxy.is_degraded());
}

TEST_F(PreProxyTest, SwitchingItOffWithdrawsTheAddress) {
  configure({node("a")}, /*forced=*/true);
  integrate();
  configure({}, /*forced=*/true);
  EXPECT_EQ(published(), std::nullopt);
  EXPECT_FALSE(proxy.is_forced() || proxy.is_integrated());
}

TEST_F(PreProxyTest, ThreeFailuresInARowDegradeALoneNodeUntilASuccess) {
  configure({node("a")}, /*forced=*/true);
  integrate();
  fail_times(2);
  proxy.report_success();
  fail_times(2);
  EXPECT_EQ(published(), kAddress);

  fail_times(1);
  EXPECT_EQ(published(), std::nullopt);
  EXPECT_EQ(proxy.get_proxy_url(), std::nullopt);
  EXPECT_EQ(proxy.get_pre_proxy_url(), kAddress) << "forced requests go on trying";

  proxy.report_success();
  EXPECT_EQ(published(), kAddress);
}

TEST_F(PreProxyTest, FailuresWithoutNodesOnlyDegrade) {
  fail_times(3);
  EXPECT_TRUE(proxy.is_degraded());
}

TEST_F(PreProxyTest, AStandaloneStartSaysWhatItLacks) {
  EXPECT_EQ(outcome(proxy.start_engine()), "engine_preproxy_failed");
  configure({node("a", R"("type":"socks5","port":1)"), node("b")});
  EXPECT_EQ(outcome(proxy.start_engine()), "engine_preproxy_failed");
  EXPECT_FALSE(proxy.is_degraded());

  fail_times(3);  // On to the second node.
  EXPECT_EQ(outcome(proxy.restart_engine()), "本端无独立前置代理二进制");
  EXPECT_FALSE(proxy.needs_restart());

  PreProxy undeployed(engines, {.executable_path = "/nonexistent/mihomo"});
  undeployed.apply_preproxy_settings({.enabled = true, .nodes = {node("a")}});
  EXPECT_EQ(outcome(undeployed.start_engine()), "engine_binary_missing");
}

}  // namespace
}  // namespace nimbo
