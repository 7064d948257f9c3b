#include "core/remote_rules/rule_store.h"

#include "base/files.h"
#include "storage/encrypted_store.h"
#include "support/assertions.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace nimbo {
namespace {

using testing::ElementsAre;
using testing::Field;
using testing::IsEmpty;
using testing::StartsWith;

constexpr std::string_view kStore = "776ccfa84da9.c3ec";
constexpr std::string_view kLegacy = "remote_rule_urls.json";

class RuleStoreTest : public testing::Test {
 protected:
  RemoteRuleStore load() const { return load_remote_rule_store(dir.path()).value(); }
  std::string stored() const { return read_encrypted_text(dir.path(kStore)).value(); }

  TempDir dir;
};

TEST_F(RuleStoreTest, MigratesThePlainFileOnce) {
  dir.write(kLegacy, R"({"strategy":"replaceAll","entries":[{"url":"http://a","id":"1","x":0,)"
                     R"("rule_count":2,"last_updated_ms":3,"cached_dns_servers":["d"]}]})");
  EXPECT_EQ(load().entries.size(), 1);
  EXPECT_EQ(stored(), R"({"entries":[{"id":"1","url":"http://a","ruleCount":2,"lastUpdatedMs":3,)"
                      R"("outbound":"","engine":"","format":"","strategy":"","name":"",)"
                      R"("behavior":"","cachedDnsServers":["d"]}],"strategy":"replaceAll"})");
  EXPECT_FALSE(dir.read(kStore).contains("http://a"));
  EXPECT_FALSE(path_exists(dir.path(kLegacy)));

  dir.write(kLegacy, R"({"entries":[{"id":"2","url":"http://b"}]})");
  EXPECT_THAT(load().entries, ElementsAre(Field(&RemoteRuleEntry::id, "1")));
  EXPECT_FALSE(path_exists(dir.path(kLegacy)));
}

TEST_F(RuleStoreTest, APlainFileWithoutEntriesIsLeftAlone) {
  dir.write(kLegacy, R"({"entries":[],"strategy":"replaceAll"})");
  EXPECT_EQ(load().strategy, "");
  EXPECT_TRUE(path_exists(dir.path(kLegacy)));
  EXPECT_FALSE(path_exists(dir.path(kStore)));
}

TEST_F(RuleStoreTest, RewritesPageAddressesAndDropsWhatThenRepeats) {
  const LogCapture log;
  dir.write(kStore,
            R"({"entries":[{"id":"1","url":" http://github.com/o/r/blob/m/blob/f?token=s3cret"},
      {"id":"2","url":"https://raw.githubusercontent.com/o/r/m/blob/f?token=s3cret"},
      {"id":"3","url":"https://example.com/o/r/blob/m/f"}]})");
  EXPECT_THAT(load().entries,
              ElementsAre(Field(&RemoteRuleEntry::id, "1"),
                          Field(&RemoteRuleEntry::url, "https://example.com/o/r/blob/m/f")));
  EXPECT_FALSE(stored().contains("//github.com"));
  EXPECT_TRUE(log.contains("存量 blob URL 迁移"));
  EXPECT_FALSE(log.contains("s3cret"));
}

TEST(RuleStore, AFileThatMakesNoSenseIsMovedAsideByTheNextSave) {
  for (const std::string_view content : {
           R"({"entries":[{"id":"1","url":"http://a"},{"id":"2"}]})",
           R"({"entries":[{"id":"1","url":"http://a","ruleCount":-1}]})",
           R"({"entries":[{"id":"1","id":"2","url":"http://a"}]})",
           "bm90IHVuZGVyIG91ciBrZXkhIQ==",
           "\xff\xfe",
       }) {
    SCOPED_TRACE(content);
    const TempDir dir;
    dir.write(kStore, content);
    const RemoteRuleStoreGuard guard(dir.path());
    EXPECT_THAT(guard.load().value().entries, IsEmpty());
    ASSERT_TRUE(is_ok(guard.save({.strategy = "merge"})));
    EXPECT_EQ(guard.load().value().strategy, "merge");

    const std::string backup = dir.list().at(1);
    EXPECT_THAT(backup, StartsWith(fmt::format("{}.bak.", kStore)));
    EXPECT_EQ(dir.read(backup), content);
  }
}

}  // namespace
}  // namespace nimbo
