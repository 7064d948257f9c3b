#include "core/engine_control/start_inputs.h"

#include "core/settings/app_settings.h"
#include "support/assertions.h"
#include "support/log_capture.h"

namespace nimbo {
namespace {

TEST(StartInputs, TheFileNameTellsTheKindBeforeTheDirectories) {
  EXPECT_EQ(engine_kind_of_binary("/opt/xray/mihomo"), EngineType::Mihomo);
  EXPECT_EQ(engine_kind_of_binary("/opt/mihomo/xray"), EngineType::Xray);
  EXPECT_EQ(engine_kind_of_binary("/etc/clash/core"), EngineType::Mihomo);
  EXPECT_EQ(engine_kind_of_binary("/usr/bin/engine"), EngineType::SingBox);
}

TEST(StartInputs, ThePortSearchDoesNotWrapAround) {
  const uint16_t taken[] = {65534, 65535};
  EXPECT_EQ(pick_free_port(65534, PortProtocols::Tcp, taken), 65534);
  EXPECT_EQ(pick_free_port(0, PortProtocols::Tcp, taken), 0);
}

TEST(StartInputs, EachListenerPortMovesClearOfTheTakenOnesAndOfTheOthers) {
  std::optional<uint16_t> ports[] = {40100, 40101, std::nullopt, 0};
  pick_free_ports(ports, {40100});
  EXPECT_THAT(ports, testing::ElementsAre(40102, 40101, std::nullopt, 0));
}

TEST(StartInputs, OnlyThePanelsHostGoesIntoARule) {
  const std::pair<const char*, const char*> cases[] = {
      {" https://Panel.example.com:8443/path ", "panel.example.com"},
      {"panel.example.com/path", "panel.example.com"},
      {"https://user:secret@panel.example.com", "panel.example.com"},
      {"https://panel.example.com?next=a,b", "panel.example.com"},
      {"https://[2001:db8::1]:8443", ""},
      {"https://a.example.com,REJECT", ""},
      {"", ""},
  };
  for (const auto& [url, host] : cases) {
    const std::vector<std::string> domains = direct_domains_for_engine(url);
    EXPECT_EQ(domains, *host ? std::vector<std::string>{host} : std::vector<std::string>()) << url;
  }
}

TEST(StartInputs, TheUsersDnsReplacesTheOperatorsOnlyWhereAllowed) {
  OssDnsConfig dns{.enabled = true, .nameservers = {"", "tls://192.0.2.1"}};
  EXPECT_EQ(user_custom_dns(dns, "192.0.2.9"), std::nullopt);
  EXPECT_EQ(operator_dns_config_json(dns, false),
            R"({"enabled":true,"proxy_dns_domestic_first":true,"proxy_server_nameservers":[],)"
            R"("servers":[{"address":"tls://192.0.2.1","group":"nameserver"}]})");

  dns.allow_user_custom_dns = true;
  EXPECT_EQ(user_custom_dns(dns, "192.0.2.9"), "192.0.2.9");
  EXPECT_EQ(operator_dns_config_json(dns, true), std::nullopt);
}

TEST(StartInputs, ABrokenNodeListIsReportedWithoutItsText) {
  const LogCapture log;
  EXPECT_EQ(outcome(parse_nodes_input(R"( [{"id":"1"},{"id":"2","password":"hunter2)", "site")),
            "internal_serialize_failed");
  EXPECT_THAT(log.text(), testing::ContainsRegex("call_site=site.array.*node_count_hint=2.*Eof"));
  EXPECT_FALSE(log.contains("hunter2"));
}

}  // namespace
}  // namespace nimbo
