#include "core/groups/proxy_groups.h"

#include "base/json.h"
#include "core/engine_control/engine_control.h"
#include "core/groups/node_faults.h"
#include "core/groups/node_meta.h"
#include "core/nimbo_core.h"
#include "support/assertions.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace nimbo {
namespace {

using testing::ElementsAre;

constexpr char kCacheFile[] = "group_data_cache.json";

class ProxyGroupsTest : public testing::Test {
 protected:
  ProxyGroupsTest() {
    // "PROXY" and "Backup" contain each other.
    controller.on("GET /proxies", HttpReply::json(R"({"proxies":{
        "A":{"type":"Trojan"}, "DIRECT":{"type":"Direct"},
        "Backup":{"type":"Fallback","all":["PROXY"],"history":[{"delay":9},{"delay":0}]},
        "GLOBAL":{"type":"Selector","all":["PROXY","A"]},
        "PROXY":{"type":"Selector","now":"A","all":["DIRECT","A","PreProxy-1","B","Backup"]},
        "♻️ 自动选择":{"type":"URLTest","all":["A"],"history":[{"delay":123}]}}})"));
    core.engine_control().set_api_port_hint(controller.port());
  }

  ProxyGroups groups(Millis burst = 0ms) {
    return {dir.path(), core.engine_control(), core.group_selections(), core.node_faults(), burst};
  }
  void stop_engine() { core.engine_control().set_api_port_hint(refusing_port()); }

  static std::string main_member(const ProxyGroupSnapshot& snapshot) {
    return snapshot.groups.at(2).now;
  }

  TempDir dir;
  HttpServer controller;
  NimboCore core{dir.path()};
};

TEST_F(ProxyGroupsTest, GroupsAreListedByKindAndName) {
  const ProxyGroupSnapshot snapshot = groups().list_proxy_groups();
  std::vector<std::string> names;
  for (const ProxyGroupUi& group : snapshot.groups) names.push_back(group.name);
  ASSERT_THAT(names, ElementsAre("♻️ 自动选择", "GLOBAL", "PROXY", "Backup"));
  EXPECT_EQ(snapshot.main_group, "PROXY");
  EXPECT_EQ(snapshot.auto_group, "♻️ 自动选择");
  EXPECT_EQ(snapshot.groups[0].now_latency_ms, 123);
  EXPECT_EQ(snapshot.groups[3].now_latency_ms, std::nullopt);
  EXPECT_THAT(snapshot.groups[2].all, ElementsAre("A", "B", "Backup"));
}

TEST_F(ProxyGroupsTest, ASavedChoiceIsShownWhileItIsAMemberButIsNotCached) {
  ASSERT_TRUE(is_ok(core.group_selections().sync_group_selection("Proxy", "B")));
  EXPECT_EQ(main_member(groups().list_proxy_groups()), "B");

  stop_engine();
  EXPECT_EQ(main_member(groups().list_proxy_groups()), "B");
  ASSERT_TRUE(is_ok(core.group_selections().sync_group_selection("Proxy", "gone")));
  const ProxyGroupSnapshot cached = groups().list_proxy_groups();
  EXPECT_EQ(cached.source, GroupSource::Cache);
  EXPECT_EQ(cached.main_group, "PROXY");
  EXPECT_EQ(main_member(cached), "A");
}

TEST_F(ProxyGroupsTest, OnlyACacheUnderAnotherKeyIsDeleted) {
  stop_engine();
  for (const auto& [content, kept] :
       {std::pair{R"([{"name":"PROXY"}])", 1}, {"AAAAAAAAAAAAAAAAAAAAAA==", 0}}) {
    dir.write(kCacheFile, content);
    EXPECT_EQ(groups().list_proxy_groups().source, GroupSource::Empty);
    EXPECT_THAT(dir.list(), testing::Contains(kCacheFile).Times(kept));
  }
}

TEST_F(ProxyGroupsTest, AGroupIsReadBackAsAnObjectOrAsTheListOfItsValues) {
  stop_engine();
  constexpr char kObject[] =
      R"({"name":"GLOBAL","groupType":"Selector","now":"","all":[],"isMain":false,)"
      R"("isBuiltin":true,"isUserSelected":false,"displayOrder":100,"icon":"","extra":1})";
  dir.write(kCacheFile,
            fmt::format(R"([["PROXY","Selector","B",["A","B"],true,false,false,7,100,"",null],{}])",
                        kObject));
  const ProxyGroupSnapshot cached = groups().list_proxy_groups();
  ASSERT_EQ(cached.source, GroupSource::Cache);
  ASSERT_EQ(cached.groups.size(), 2);
  EXPECT_EQ(cached.main_group, "PROXY");
  EXPECT_EQ(cached.groups[0].now, "B");
  EXPECT_THAT(cached.groups[0].all, ElementsAre("A", "B"));
  EXPECT_EQ(cached.groups[0].now_latency_ms, 7);
  EXPECT_EQ(cached.groups[1].display_order, 100);

  for (const char* short_or_long :
       {R"([["PROXY","Selector","B",["A","B"],true,false,false,7,100,""]])",
        R"([["PROXY","Selector","B",["A","B"],true,false,false,7,100,"",null,1]])"}) {
    dir.write(kCacheFile, short_or_long);
    EXPECT_EQ(groups().list_proxy_groups().source, GroupSource::Empty) << short_or_long;
  }
}

TEST_F(ProxyGroupsTest, ABurstSharesOneRequestUntilASwitch) {
  ProxyGroups bursting = groups(1h);
  bursting.list_proxy_groups();
  bursting.list_proxy_groups();
  EXPECT_EQ(controller.requests().size(), 1);

  controller.on("PUT /proxies/PROXY", HttpReply::ok(""));
  EXPECT_EQ(bursting.select_proxy_in_group("PROXY", "B"), true);
  EXPECT_EQ(controller.requests().back().path, "/connections");
  EXPECT_EQ(main_member(bursting.list_proxy_groups()), "B");
}

TEST_F(ProxyGroupsTest, WithoutAnEngineOfItsOwnARefusedSwitchIsSavedAndMarked) {
  EXPECT_EQ(groups().select_proxy_in_group("PROXY", "B"), false);
  EXPECT_EQ(core.group_selections().load_group_selections(), (SelectionMap{{"PROXY", "B"}}));
  EXPECT_EQ(core.node_faults().read_select_marker(0, "PROXY"), "B");
}

TEST(GroupLabels, IconsAndKeys) {
  const struct {
    std::string_view name, icon, as_group, as_rule_target;
  } cases[] = {
      {"", "", "", ""},
      {"🇭🇰🇯🇵 香港", "🇭🇰", "", ""},
      {"【A】", "【", "", ""},
      {"AI 服务", "", "group_label_ai", "group_label_ai"},
      {"\u2601\uFE0F AI 服务", "\u2601", "group_label_ai", ""},
      {"global", "", "group_label_global", ""},
      {" Direct ", "", "", "group_label_direct"},
      {" Proxy ", "", "group_label_main", "group_label_main"},
      {"广告拦截", "", "", ""},
      {"自定义", "", "", "group_label_custom"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(leading_emoji_icon(row.name), row.icon);
    EXPECT_EQ(builtin_group_label_key(row.name, false).value_or(""), row.as_group);
    EXPECT_EQ(group_label_key(row.name).value_or(""), row.as_rule_target);
  }
}

TEST(NodeBadges, AnyFormOfANodeHasThem) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"name":"0.5x","rate":2,"protocol":{"password":"p","type":"a"}})", "A|2x|1"},
      {R"({"name":"0.5x","rate":1,"type":"b"})", "B|0.5x|-1"},
      {R"({"rate":"2","protocol":{"d":{},"c":{}}})", "C||0"},
      {R"({"protocol":7,"type":"b"})", "?||0"},
  };
  for (const auto& [node, expected] : cases) {
    const NodeMeta meta = node_meta_of(Json::parse(node));
    EXPECT_EQ(fmt::format("{}|{}|{}", meta.type_text, meta.rate_text, meta.rate_tier), expected);
  }
}

}  // namespace
}  // namespace nimbo
