#include "core/subscriptions/user_sub_store.h"

#include "core/settings/settings.h"
#include "core/subscriptions/source_fetcher.h"
#include "core/subscriptions/user_subscriptions.h"
#include "storage/cipher.h"
#include "support/assertions.h"
#include "support/temp_dir.h"

namespace nimbo {
namespace {

const std::string kStore = "b41f7c92ae05.d7a1";

TEST(UserSubStore, ReadsEitherSpellingAndWritesOneInItsOrder) {
  const TempDir dir;
  dir.write(kStore, R"({"disclaimer_accepted":true,"x":1,"entries":[
      {"name":"n","url":"u","id":"i","node_count":3,"dedupe":false}]})");
  const UserSubStoreGuard guard(dir.path());
  ASSERT_TRUE(is_ok(guard.save(guard.load())));

  EXPECT_FALSE(dir.read(kStore).starts_with('{'));
  EXPECT_EQ(
      decrypt_for_storage(dir.read(kStore)),
      R"({"entries":[{"id":"i","url":"u","name":"n","enabled":false,"nodeCount":3,)"
      R"("lastUpdatedMs":0,"namePrefix":"","useProxyOnFetch":null,"dedupe":false,"kind":""}],)"
      R"("strategy":"","disclaimerAccepted":true})");
}

TEST(UserSubStore, WhatCannotBeWrittenLeavesTheFileAlone) {
  const TempDir dir;
  dir.write(kStore, R"({"strategy":"merge"})");
  const UserSubStore store{.entries = {{.id = "i", .url = "u", .name = "\xFF"}}};

  EXPECT_THAT(outcome(UserSubStoreGuard(dir.path()).save(store)),
              testing::HasSubstr("internal_unexpected"));
  EXPECT_EQ(dir.read(kStore), R"({"strategy":"merge"})");
}

TEST(UserSubStore, UnusableDataIsKeptAndBlocksChangesUntilItIsRepaired) {
  for (const char* content : {
           "",
           "\xFF",
           "not a cipher text",
           R"({"strategy":"a","strategy":"b"})",
           R"({"disclaimerAccepted":true,"disclaimer_accepted":true})",
           R"({"entries":[{"id":"i","url":"u"}]})",
           R"({"entries":[{"id":"i","url":"u","name":"n","enabled":null}]})",
           R"({"entries":[{"id":"i","url":"u","name":"n","nodeCount":-1}]})",
       }) {
    SCOPED_TRACE(content);
    const TempDir dir;
    const Settings settings(dir.path());
    const SourceFetcher fetcher(settings);
    const UserSubscriptions subs(dir.path(), fetcher);
    dir.write(kStore, content);

    EXPECT_TRUE(subs.read().load_error);
    EXPECT_THAT(outcome(subs.accept_disclaimer()), testing::HasSubstr("sub_store_read_failed"));
    ASSERT_THAT(dir.list(), testing::ElementsAre(testing::StartsWith(kStore + ".bak."),
                                                 kStore + ".corrupt", kStore + ".lock"));
    EXPECT_EQ(dir.read(dir.list().front()), content);

    dir.write(kStore, "{}");
    EXPECT_TRUE(is_ok(subs.accept_disclaimer()));
    EXPECT_THAT(dir.list(), testing::Not(testing::Contains(kStore + ".corrupt")));
  }
}

}  // namespace
}  // namespace nimbo
