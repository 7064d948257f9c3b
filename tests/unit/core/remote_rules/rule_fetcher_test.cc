#include "core/remote_rules/rule_fetcher.h"

#include "core/nimbo_core.h"
#include "storage/encrypted_store.h"
#include "support/assertions.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace nimbo {
namespace {

using testing::FieldsAre;
using testing::IsEmpty;

class RuleFetcherTest : public testing::Test {
 protected:
  RuleFetcherTest() { server.on("/list", HttpReply::ok("new.example")); }

  void cache_old_body(Millis age) { cache.put(url, {now_unix_ms() - age.count(), "old.example"}); }

  TempDir dir;
  NimboCore core{dir.path()};
  HttpServer server;
  const std::string url = server.url("/list");
  RemoteRuleCache cache{dir.path()};
};

TEST_F(RuleFetcherTest, AsksOnlyForABodyThatIsSixHoursOldOrForced) {
  const std::tuple<Millis, bool, std::string_view> cases[] = {
      {5h + 59min, false, "old.example"},
      {-24h, false, "old.example"},
      {6h, false, "new.example"},
      {0s, true, "new.example"},
  };
  for (const auto& [age, force, body] : cases) {
    cache_old_body(age);
    EXPECT_EQ(RuleFetcher(core.http(), cache).fetch_rule_source(url, {.force = force}), body);
    EXPECT_EQ(cache.find(url)->body, body);
  }
  EXPECT_EQ(server.requests().size(), 2);
}

TEST_F(RuleFetcherTest, ABadAnswerLeavesTheOldBodyInService) {
  cache_old_body(1000h);
  RuleFetcher fetcher(core.http(), cache);
  EXPECT_EQ(fetcher.fetch_rule_source(url, {.require_template = true}), "old.example");
  for (const HttpReply& reply :
       {HttpReply{.status = 500, .body = "new.example"}, HttpReply::cut_off("new.example"),
        HttpReply::ok(""), HttpReply::ok("<html>\nnew.example\n"), HttpReply::ok("Try later.")}) {
    server.on("/list", reply);
    EXPECT_EQ(fetcher.fetch_rule_source(url), "old.example") << reply.body;
  }
  EXPECT_EQ(fetcher.fetch_rule_source(server.url("/missing")), std::nullopt);
  EXPECT_THAT(fetcher.counters(), FieldsAre(0, 0, /*stale=*/6, /*failed=*/1));
}

TEST_F(RuleFetcherTest, NoRequestStartsOnceTheBudgetIsSpent) {
  cache_old_body(7h);
  RuleFetcher fetcher(core.http(), cache, Clock::now() - 45s);
  EXPECT_EQ(fetcher.fetch_rule_source(url), "old.example");
  EXPECT_EQ(fetcher.fetch_rule_source(server.url("/other")), std::nullopt);
  EXPECT_THAT(server.requests(), IsEmpty());
}

TEST(RemoteRuleCache, ASaveKeepsWhatOthersSavedMeanwhile) {
  const TempDir dir;
  const std::string path =
      dir.write("b41d7e0c9a25.c3ec",
                R"({"docs":{"a":{"fetched_ms":1,"body":"A"},"gone":{"fetchedMs":1,"body":"G"}}})");
  RemoteRuleCache first(dir.path());
  RemoteRuleCache second(dir.path());
  first.put("b", {2, "B"});
  second.keep_only({"a"});
  ASSERT_TRUE(is_ok(std::move(first).save()));
  ASSERT_TRUE(is_ok(std::move(second).save()));
  EXPECT_EQ(read_encrypted_text(path).value(),
            R"({"docs":{"a":{"fetchedMs":1,"body":"A"},"b":{"fetchedMs":2,"body":"B"}}})");
}

}  // namespace
}  // namespace nimbo
