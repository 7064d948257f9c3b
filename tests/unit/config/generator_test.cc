#include "config/generator.h"

#include "base/files.h"
#include "config/sample_config.h"
#include "storage/cipher.h"
#include "support/assertions.h"
#include "support/temp_dir.h"

namespace nimbo {
namespace {

using namespace testing;

class GeneratorTest : public ConfigTest {
 protected:
  std::string generate() { return generator.generate(nodes, options).value(); }

  RemoteRuleState remote_rules;
  ExtraHosts extra_hosts;
  MihomoGenerator generator{remote_rules, extra_hosts};
};

TEST_F(GeneratorTest, ReadsTheUsersRulesAndPlacesWhatTheTextRefersTo) {
  const TempDir data;
  options.engine_work_dir = data.path("mihomo/");
  const std::string with_defaults = generate();
  EXPECT_THAT(with_defaults, HasSubstr(data.path("mihomo/geosite-cn.mrs")));
  EXPECT_TRUE(path_exists(data.path("mihomo/geosite-cn.mrs")));
  EXPECT_FALSE(path_exists(data.path("mihomo/geosite.dat")));

  data.write("user_rules.json", "damaged");
  EXPECT_EQ(generate(), with_defaults);

  data.write("user_rules.json", encrypt_for_storage(R"({"rules":[{"domain":["mine"]}]})").value());
  options.dns_config = R"({"enabled":true,"fakeip_filter":["geosite:private"]})";
  EXPECT_THAT(generate(), HasSubstr("\nrules:\n- DOMAIN,mine,PROXY\n"));
  EXPECT_TRUE(path_exists(data.path("mihomo/geosite.dat")));
}

TEST_F(GeneratorTest, ATrippedBreakerKeepsRemoteRulesOut) {
  TextList persisted;
  remote_rules.set_breaker_persist_hook([&](const std::string& reason) {
    EXPECT_EQ(remote_rules.remote_rule_disabled_reason(), reason);
    persisted.push_back(reason);
  });
  const std::string without = generate();
  EXPECT_FALSE(remote_rules.remote_rule_breaker_trip("nothing to blame"));

  remote_rules.update_remote_rule_snapshot({{"a.example"}}, RemoteRuleMode::ReplaceAll);
  const std::string with = generate();
  EXPECT_TRUE(generator.label_groups_pruned());

  EXPECT_TRUE(remote_rules.remote_rule_breaker_trip(std::string(201, 'x')));
  EXPECT_FALSE(remote_rules.remote_rule_breaker_trip("again"));
  EXPECT_EQ(generate(), without);
  EXPECT_FALSE(generator.label_groups_pruned());

  remote_rules.remote_rule_breaker_reset();
  remote_rules.remote_rule_breaker_reset();
  EXPECT_EQ(generate(), with);
  EXPECT_THAT(persisted, ElementsAre(std::string(200, 'x') + "…", "", ""));

  remote_rules.clear_remote_rule_snapshot();
  EXPECT_EQ(generate(), without);
}

TEST_F(GeneratorTest, EachLayerThatTheEngineRefusedIsLeftOutAloneAndTheBuiltInsStay) {
  const TempDir data;
  options.engine_work_dir = data.path("mihomo/");
  const std::string built_in = generate();
  options.preproxy_port = 7000;
  options.pre_proxy_nodes = {sample_node("front")};
  data.write("user_rules.json", encrypt_for_storage(R"({"rules":[{"domain":["mine"]}]})").value());
  options.direct_domains = {"panel.example"};
  options.dns_url = "tls://dns.example";
  options.dns_config = R"({"enabled":true,"fakeip_filter":["+.odd.example"]})";
  const YamlNode groups = parse_yaml("[{name: Video, proxies: [DIRECT]}]").value();
  RemoteRuleDoc templated{"rules: ['DOMAIN,v.example,Video']"};
  templated.group_template = {parse_template_groups(groups), {{"Video", "DIRECT"}}};
  remote_rules.update_remote_rule_snapshot({templated, {"r.example"}}, RemoteRuleMode::Merge);

  // What each layer brings, and the layer that takes it out.
  const std::pair<std::string_view, bool LeftOutParts::*> layers[] = {
      {"dns.example", &LeftOutParts::dns_settings}, {"odd.example", &LeftOutParts::dns_settings},
      {"name: Video", &LeftOutParts::templates},    {"r.example", &LeftOutParts::remote_rules},
      {"DOMAIN,mine,", &LeftOutParts::user_rules},  {"panel.example", &LeftOutParts::user_rules},
      {"\nsniffer:", &LeftOutParts::sniffer},       {"preproxy-in", &LeftOutParts::pre_proxy},
      {"name: front", &LeftOutParts::pre_proxy},
  };
  for (const auto& [text, layer] : layers) {
    options.left_out = {};
    EXPECT_THAT(generate(), HasSubstr(text));
    options.left_out.*layer = true;
    EXPECT_THAT(generate(), Not(HasSubstr(text))) << text;
  }
  options.left_out = {.dns_settings = true,
                      .templates = true,
                      .remote_rules = true,
                      .user_rules = true,
                      .pre_proxy = true};
  EXPECT_EQ(generate(), built_in);
  EXPECT_EQ(options.dns_url, "tls://dns.example");  // The caller's options stay as they were.
}

TEST_F(GeneratorTest, NamesTheKindOfAFailure) {
  EXPECT_EQ(outcome(generator.generate({}, options)), "Generation error: 没有有效的代理节点");
  options.ipv6_fake_ip_range = "\xFF";
  options.proxy_ipv6 = options.dns_ipv6 = true;
  EXPECT_THAT(outcome(generator.generate(nodes, options)), StartsWith("Serialization error: "));
}

}  // namespace
}  // namespace nimbo
