#include "core/remote_rules/remote_rules.h"

#include <filesystem>

#include "base/text.h"
#include "core/nimbo_core.h"
#include "core/remote_rules/body_cache.h"
#include "core/settings/settings.h"
#include "engine/engine_context.h"
#include "support/assertions.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace nimbo {
namespace {

using testing::ElementsAre;
using testing::Field;
using testing::FieldsAre;
using testing::Optional;

class RemoteRulesTest : public testing::Test {
 protected:
  void store(std::vector<RemoteRuleEntry> entries) const {
    RemoteRuleStoreGuard(dir.path()).save({.entries = std::move(entries)}).value();
  }

  void cache(const std::string& url, Millis age, std::string body) const {
    RemoteRuleCache bodies(dir.path());
    bodies.put(url, {now_unix_ms() - age.count(), std::move(body)});
    std::move(bodies).save().value();
  }

  bool is_cached(const std::string& url) const { return RemoteRuleCache(dir.path()).find(url); }

  void publish(const std::string& url) {
    AppSettings settings;
    settings.clash_rules_urls = {{.url = url}};
    core.settings().apply(std::move(settings));
  }

  std::vector<RemoteRuleDoc> refreshed_docs() {
    rules.refresh_remote_rule_snapshot();
    return state.remote_rule_snapshot_get().docs;
  }

  TempDir dir;
  NimboCore core{dir.path()};
  RemoteRules& rules = core.remote_rules();
  RemoteRuleState& state = core.engine_context().remote_rules;
  HttpServer server{[](const ServedRequest&) { return HttpReply::ok("rules: [new]"); }};
  const std::string url = server.url("/rules");
};

TEST_F(RemoteRulesTest, TheSnapshotHoldsTheOperatorsDocumentAndThenTheUsers) {
  publish(" " + url);
  cache("http://removed", 0s, "a.example");
  store({
      {.url = url},
      {.url = refusing_url()},
      {.url = server.url("/text"), .outbound = "block", .strategy = "foo"},
      {.url = server.url("/Block%20List.mrs?a/b"), .inspection = {.behavior = "ipcidr"}},
      {.url = server.url("/a.mrs"), .name = "广告, 拦截", .inspection = {.behavior = "domain"}},
  });
  const std::vector<RemoteRuleDoc> docs = refreshed_docs();
  ASSERT_EQ(docs.size(), 4);
  EXPECT_EQ(docs[0].body, R"({"rules":["new"]})");
  EXPECT_EQ(docs[1].body, "rules: [new]");
  EXPECT_EQ(docs[1].outbound, RuleAction::Reject);
  EXPECT_EQ(docs[1].strategy, RemoteRuleMode::Merge);
  EXPECT_THAT(docs[2].rule_provider, Optional(Field(&RemoteRuleProvider::name, "Block-20List")));
  EXPECT_THAT(docs[3].rule_provider, Optional(Field(&RemoteRuleProvider::name, "remote-ruleset")));
  EXPECT_EQ(docs[3].strategy, std::nullopt);
  EXPECT_EQ(server.requests().size(), 2);
  EXPECT_TRUE(is_cached(url));
  EXPECT_FALSE(is_cached("http://removed"));
}

TEST_F(RemoteRulesTest, AProcessAsksOnceForAnOperatorSourceThatIsAMinuteOld) {
  publish(url);
  const std::pair<Millis, std::string_view> steps[] = {{0s, "old"}, {1min, "new"}, {1h, "old"}};
  for (const auto& [age, rule] : steps) {
    cache(url, age, "rules: [old]");
    EXPECT_THAT(refreshed_docs().at(0).body, testing::HasSubstr(rule));
  }
}

TEST_F(RemoteRulesTest, AStoreThatCannotBeReadFailsChangesAndCostsNoBody) {
  publish(url);
  cache("http://users", 0s, "a.example");
  std::filesystem::create_directory(remote_rule_store_path(dir.path()));
  EXPECT_EQ(rules.add(url, "", "").error().code, "internal_unexpected");
  EXPECT_EQ(rules.remote_rule_set_strategy("merge").error().code, "internal_unexpected");
  EXPECT_EQ(refreshed_docs().size(), 1);
  EXPECT_TRUE(is_cached("http://users"));
}

TEST_F(RemoteRulesTest, WhatChangesDuringAFetchIsKept) {
  server.on("/rules", [&](const ServedRequest&) {
    store({{.id = "meanwhile", .url = url}});
    return HttpReply::ok("rules: [a, b]\ndns: \n  nameserver: [192.0.2.53]");
  });
  EXPECT_EQ(rules.add(url, "", "").error().code, "config_rule_exists");

  store({{.id = "before", .url = url}});
  ASSERT_TRUE(is_ok(rules.remote_rule_refresh_all()));
  const RemoteRuleEntry entry = rules.remote_rule_list().at(0);
  EXPECT_EQ(entry.id, "meanwhile");
  EXPECT_THAT(entry.inspection,
              FieldsAre("clashConfig", "clash", "", ElementsAre("192.0.2.53"), testing::Gt(0), 2));
}

TEST_F(RemoteRulesTest, EvenARefusedChangeResetsTheBreaker) {
  const auto resets = [&](auto change) {
    state.update_remote_rule_snapshot({{.body = "a.example"}}, RemoteRuleMode::Merge);
    state.remote_rule_breaker_trip("why");
    change();
    return rules.remote_rule_breaker_status().empty();
  };
  EXPECT_FALSE(resets([&] { return rules.remote_rule_rename("x", ""); }));
  EXPECT_FALSE(resets([&] { return rules.preview("x", ""); }));
  EXPECT_TRUE(resets([&] { return rules.add("x", "", ""); }));
  EXPECT_TRUE(resets([&] { return rules.remote_rule_delete("x"); }));
  EXPECT_TRUE(resets([&] { return rules.remote_rule_refresh_all(); }));
  EXPECT_TRUE(resets([&] { return rules.remote_rule_set_strategy("x"); }));
  EXPECT_TRUE(resets([&] { return rules.remote_rule_set_entry_strategy("x", "x"); }));
}

TEST(RuleSourceNames, AreTidiedAndFallBackOnTheHost) {
  EXPECT_EQ(normalize_rule_name("  My   rules\tset "), "My rules set");
  EXPECT_EQ(normalize_rule_name(std::string(39, 'a') + "规则"), std::string(39, 'a') + "规");
  EXPECT_EQ(rule_source_display_name(" ", "https://u:p@a.example:8443/x"), "a.example");
  EXPECT_EQ(rule_source_display_name("", "http://"), "remote");
}

TEST(PreviewSample, EndsAtALimitOfLinesOrBytes) {
  const std::string full = join(std::vector<std::string>(3000, "a"), "\n");
  EXPECT_EQ(preview_content_sample("\na\r\n\nb\n"), "\na\n\nb");
  EXPECT_EQ(preview_content_sample(full + "\n"), full);
  EXPECT_EQ(preview_content_sample(full + "\nb"), full + "\n…");
  EXPECT_EQ(preview_content_sample(std::string(300'000, 'a')), "\n…");
}

}  // namespace
}  // namespace nimbo
