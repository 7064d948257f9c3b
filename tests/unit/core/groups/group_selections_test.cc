#include "core/groups/group_selections.h"

#include "base/json.h"
#include "engine/engine_context.h"
#include "support/assertions.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace nimbo {
namespace {

class GroupSelectionsTest : public testing::Test {
 protected:
  GroupSelectionsTest() {
    controller.on("GET /proxies", HttpReply::json(R"({"proxies":{
        "PROXY":{"type":"Selector","all":["A","B"]},
        "Video":{"type":"Selector","all":["PROXY","A","DIRECT"]}}})"));
    controller.on("GET /group", HttpReply::json(R"({"proxies":[
        {"name":"PROXY","type":"Selector","all":["A","B"]},
        {"name":"Video","type":"Selector","all":["PROXY","A","DIRECT"]}]})"));
    controller.on("PUT /proxies/PROXY", HttpReply::ok(""));
  }

  void store(const SelectionMap& map) { dir.write("group_selections.json", dump_json(Json(map))); }
  SelectionMap stored() const { return selections.load_group_selections(); }

  TempDir dir;
  HttpServer controller;
  EngineContext engines;
  GroupSelections selections{dir.path(), engines};
};

TEST_F(GroupSelectionsTest, AChoiceReplacesItsGroupInAnyCaseAndIsEncrypted) {
  store({{"PROXY", "A"}, {"Video", "A"}});
  ASSERT_TRUE(is_ok(selections.sync_group_selection("proxy", "B")));
  EXPECT_EQ(stored(), (SelectionMap{{"proxy", "B"}, {"Video", "A"}}));
  EXPECT_FALSE(dir.read("group_selections.json").contains('{'));
}

TEST_F(GroupSelectionsTest, AnUnusableFileIsMovedAside) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"PROXY":1})", "group_selections.bak."},
      {"AAAAAAAAAAAAAAAAAAAAAA==", "group_selections.staleKey.bak."},
      {" \n", "group_selections.json"},
  };
  for (const auto& [content, name] : cases) {
    const TempDir own;
    own.write("group_selections.json", content);
    EXPECT_TRUE(GroupSelections(own.path(), engines).load_group_selections().empty());
    EXPECT_THAT(own.list(), testing::ElementsAre(testing::StartsWith(name)));
  }
}

TEST_F(GroupSelectionsTest, TheCleanUpDropsWhatIsGoneButNotDirect) {
  store({{"PROXY", "gone"}, {"Proxy", "B"}, {"Video", "DIRECT"}, {"Old", "A"}});
  EXPECT_EQ(selections.cleanup_stale_group_selections(refusing_port()), 0);
  EXPECT_EQ(selections.cleanup_stale_group_selections(controller.port()), 2);
  EXPECT_EQ(stored(), (SelectionMap{{"Proxy", "B"}, {"Video", "DIRECT"}}));
}

// A node that waits to be judged is in no group of the engine's until it joins.
TEST_F(GroupSelectionsTest, TheCleanUpKeepsTheChoicesOfANodeThatWaitsInGroupsThatExist) {
  store({{"PROXY", "late"}, {"Video", "late"}, {"Old", "late"}, {"Proxy", "gone"}});
  const std::vector<std::string> waiting{"late"};
  EXPECT_EQ(selections.cleanup_stale_group_selections(controller.port(), {}, waiting), 2);
  EXPECT_EQ(stored(), (SelectionMap{{"PROXY", "late"}, {"Video", "late"}}));
}

TEST_F(GroupSelectionsTest, TheReplayMovesAnAliasAndDropsAMissingGroup) {
  store({{"PROXY", "A"}, {"Proxy", "B"}, {"Old", "A"}});
  EXPECT_EQ(selections.replay_group_selections(controller.port(), {}, 0ms), 0);
  EXPECT_EQ(stored().size(), 3);

  EXPECT_EQ(selections.replay_group_selections(controller.port(), {}, 1h), 2);
  EXPECT_EQ(stored(), (SelectionMap{{"PROXY", "B"}}));
}

TEST_F(GroupSelectionsTest, OnlyAMissingAliasFallsBackToTheMainGroup) {
  const SelectionMap choices{{"PROXY", "A"}, {"Proxy", "B"}};
  store(choices);
  controller.on("PUT /proxies/Proxy", HttpReply::json("{}", 503));
  EXPECT_EQ(selections.replay_group_selections(controller.port(), {}, 1h), 1);
  EXPECT_EQ(stored(), choices);
}

TEST_F(GroupSelectionsTest, TheReplayUnpinsWhatNoSavedChoiceAsksFor) {
  controller.on("GET /proxies", HttpReply::json(R"({"proxies":{
      "PROXY":{"type":"Selector","all":["A","B"],"now":"B"},
      "Auto":{"type":"URLTest","all":["A","B"],"now":"A","fixed":"A"},
      "Backup":{"type":"Fallback","all":["A","B"],"now":"B","fixed":"B"},
      "Free":{"type":"URLTest","all":["A","B"],"now":"A","fixed":""}}})"));
  const auto unpinned = [&] {
    std::vector<std::string> groups;
    for (const ServedRequest& request : controller.requests()) {
      if (request.method == "DELETE") groups.push_back(request.path);
    }
    return groups;
  };

  store({{"Backup", "B"}});
  selections.replay_group_selections(controller.port());
  EXPECT_THAT(unpinned(), testing::ElementsAre("/proxies/Auto"));

  store({});
  selections.replay_group_selections(controller.port());
  EXPECT_THAT(unpinned(),
              testing::ElementsAre("/proxies/Auto", "/proxies/Auto", "/proxies/Backup"));
}

// On a router the engine takes a second or more to write a list of thousands of nodes: the replay
// waits for it while the engine works, and gives up an idle one as soon as before.
TEST_F(GroupSelectionsTest, TheReplayWaitsForTheListOfAnEngineThatStillWorks) {
  HttpServer slow([](const ServedRequest& request) {
    if (request.method != "GET") return HttpReply::ok("");
    std::this_thread::sleep_for(3s);
    return HttpReply::json(R"({"proxies":{
        "PROXY":{"type":"Selector","all":["A"]},
        "Auto":{"type":"URLTest","all":["A"],"now":"A","fixed":"A"}}})");
  });
  const auto unpins = [&] {
    return std::ranges::count(slow.requests(), "DELETE", &ServedRequest::method);
  };
  selections.replay_group_selections(slow.port(), [] { return 0ms; });
  EXPECT_EQ(unpins(), 0);

  const Instant began = Clock::now();
  selections.replay_group_selections(
      slow.port(), [&] { return std::chrono::ceil<Millis>(Clock::now() - began); });
  EXPECT_EQ(unpins(), 1);
}

TEST_F(GroupSelectionsTest, MissingGroupsStayWhileTheRemoteRulesAreLeftOut) {
  engines.remote_rules.update_remote_rule_snapshot({{.body = "rules: []"}}, RemoteRuleMode::Merge);
  ASSERT_TRUE(engines.remote_rules.remote_rule_breaker_trip("refused"));
  store({{"Remote", "A"}});
  EXPECT_EQ(selections.cleanup_stale_group_selections(controller.port()), 0);
  selections.replay_group_selections(controller.port());
  EXPECT_EQ(stored().size(), 1);
}

}  // namespace
}  // namespace nimbo
