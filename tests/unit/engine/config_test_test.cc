#include "engine/config_test.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "support/temp_dir.h"

namespace nimbo {
namespace {

struct EndingRow {
  const char* name;
  const char* script;  ///< What the engine's test does once it has read the document.
  bool heard;
  std::optional<std::string> refusal;
};

// A document that the engine refuses, or that makes it panic, ends its start too; a test that
// something else ended, such as the kernel's killer of a router short of memory, said nothing of
// the document.
TEST(ConfigTestTest, TakesOnlyTheEnginesOwnEndingForAVerdict) {
  const EndingRow rows[] = {
      {"taken", "exit 0", true, std::nullopt},
      {"refused",
       R"(echo 'level=error msg="proxy 0: unknown method: rc4"'
          echo 'configuration file config.yaml test failed'; exit 1)",
       true, "proxy 0: unknown method: rc4"},
      {"a panic", "echo 'panic: runtime error: index out of range' >&2; exit 2", true,
       "panic: runtime error: index out of range"},
      {"killed", "kill -9 $$", false, std::nullopt},
      {"ended by a signal after it said something", "echo 'level=info msg=\"reading\"'; kill $$",
       false, std::nullopt},
  };
  const TempDir dir;
  for (const EndingRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string engine =
        dir.write("mihomo", fmt::format("#!/bin/sh\ncat >/dev/null\n{}\n", row.script), 0755);
    const ConfigTest test = test_engine_config(engine, dir.path(), "proxies: []\n", 60s);
    EXPECT_EQ(test.heard, row.heard);
    EXPECT_EQ(test.refusal, row.refusal);
  }
}

}  // namespace
}  // namespace nimbo
