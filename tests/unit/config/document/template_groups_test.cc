#include "config/document/template_groups.h"

#include "base/format.h"
#include "base/text.h"
#include "config/sample_config.h"
#include "support/log_capture.h"

namespace nimbo {
namespace {

using namespace testing;

// "name: members" for each group, then "name(reason)" for each skipped template.
TextList instantiate(std::string_view yaml, std::string main_target = "PROXY") {
  Outbounds outbounds{.node_names = {"HK-1", "US-1", "hk-2"},
                      .groups = {{main_target}, {"📲 Telegram"}},
                      .main_target = main_target};
  for (const std::string& name : outbounds.node_names)
    outbounds.proxies.push_back({{"name", name}});
  const TemplateGroups result =
      instantiate_template_groups(parse_template_groups(parse_yaml(yaml).value()), outbounds);
  TextList lines;
  for (const ProxyGroup& group : result.groups) {
    lines.push_back(group.name + ": " + join(group.members, " "));
  }
  for (const auto& [name, reason] : result.skipped) {
    lines.push_back(fmt::format("{}({})", name, reason));
  }
  return lines;
}

TEST(TemplateGroups, SaysWhyATemplateIsSkipped) {
  EXPECT_THAT(instantiate(R"([{name: " "}, {name: $app_name}, {name: GLOBAL}, {name: v2board},
                              {name: HK-1}, {name: 📲 Telegram}, {name: Telegram},
                              {name: A, type: relay}, {name: A, type: "URLTest "}, {name: A}])"),
              ElementsAre("A: HK-1 US-1 hk-2", " (empty_name)", "$app_name(main_placeholder)",
                          "GLOBAL(reserved_name)", "v2board(main_alias)", "HK-1(node_name_clash)",
                          "📲 Telegram(existing_group)", "Telegram(legacy_label_alias)",
                          "A(unsupported_type)", "A(duplicate_name)"));
}

TEST(TemplateGroups, KeepsOnlyMembersThatExist) {
  EXPECT_THAT(instantiate(R"([{name: A, proxies: [/^hk/, $app_name, 节点选择, C, gone]},
                              {name: B, proxies: [US-1, DIRECT]},
                              {name: C, proxies: [D, /none/]}, {name: D, proxies: ["/[/"]}])"),
              ElementsAre("A: HK-1 hk-2 PROXY", "B: US-1 DIRECT HK-1 hk-2", "D(empty_after_filter)",
                          "C(empty_after_filter)"));
}

TEST(TemplateGroups, CutsCyclesAndWhatThatEmpties) {
  EXPECT_THAT(instantiate(R"([{name: A, proxies: [A, B, C, /us/]}, {name: B, proxies: [A, /us/]},
                              {name: C, proxies: [A, /none/]}])"),
              ElementsAre("A: B US-1", "B: US-1", "C(empty_after_filter)"));
}

TEST(TemplateGroups, NeverStartRoundACustomExit) {
  EXPECT_THAT(instantiate(R"([{name: A, proxies: [/us/, Auto]}, {name: Auto, type: fallback},
                              {name: B, proxies: [DIRECT, /us/]}])",
                          "CUSTOM-EXIT"),
              ElementsAre("A: CUSTOM-EXIT US-1", "B: DIRECT US-1", "Auto(exit_bypass)"));
}

TEST(TemplateGroups, ConvertOrLeaveOutOptionsOfTheWrongKind) {
  Outbounds outbounds{.proxies = {{{"name", "HK-1"}}},
                      .node_names = {"HK-1"},
                      .groups = {{"PROXY"}},
                      .main_target = "PROXY"};
  const LogCapture log;
  const TemplateGroups result = instantiate_template_groups(parse_template_groups(parse_yaml(R"([
        {name: U, type: url-test, interval: 5m, lazy: "true", timeout: 5s, tolerance: "50",
         expected-status: 2xx, max-failed-times: three},
        {name: L, type: load-balance, strategy: bogus, hidden: "yes", disable-udp: "FALSE"},
        {name: S, strategy: bogus, interval: "90", icon: 7}])")
                                                                                      .value()),
                                                            outbounds);
  TextList options;
  for (ProxyGroup group : result.groups) {
    OrderedJson mapping = std::move(group).to_mapping();
    mapping.erase("proxies");
    options.push_back(dump_json(mapping));
  }
  EXPECT_THAT(
      options,
      ElementsAre(
          R"({"interval":300,"lazy":true,"name":"U","timeout":5000,"tolerance":50,"type":"url-test","url":"https://www.gstatic.com/generate_204"})",
          R"({"disable-udp":false,"interval":300,"lazy":true,"name":"L","type":"load-balance","url":"https://www.gstatic.com/generate_204"})",
          R"({"interval":90,"name":"S","strategy":"bogus","type":"select"})"));
  for (const char* dropped :
       {"group=U key=expected-status value=\"2xx\"", "group=U key=max-failed-times",
        "group=L key=strategy", "group=L key=hidden", "group=S key=icon"}) {
    EXPECT_THAT(log.text(), HasSubstr(dropped));
  }
  EXPECT_THAT(log.text(), HasSubstr("group=U key=interval from=\"5m\" to=300"));
}

TEST(NameGraph, WalksALongCycleWithoutRecursion) {
  constexpr size_t kLength = 100'000;
  std::vector<ProxyGroup> groups;
  for (size_t i = 0; i < kLength; ++i) {
    groups.push_back({std::to_string(i), {std::to_string((i + 1) % kLength)}});
  }
  EXPECT_THAT(find_cycle_edges(member_graph(groups)), ElementsAre(NameEdge{"99999", "0"}));
  EXPECT_EQ(reachable_names(member_graph(groups), {"5"}).size(), kLength);
}

TEST(GroupDefaultTarget, FollowsSelectorsToABuiltInPolicy) {
  const GroupIndex index = {{"A", {"select", "B"}},       {"B", {"select", " Reject "}},
                            {"Auto", {"fallback", "B"}},  {"Loop", {"select", "Loop"}},
                            {"Via", {"select", "Proxy"}}, {"Proxy", {"select", "DIRECT"}}};
  EXPECT_EQ(resolve_group_default_target("A", index), "Reject");
  for (const char* name : {"Auto", "Loop", "Via", "missing"}) {
    EXPECT_EQ(resolve_group_default_target(name, index), "$app_name") << name;
  }
}

}  // namespace
}  // namespace nimbo
