#include "engine/judging_engine.h"

#include <sys/stat.h>

#include "base/atomic_file.h"
#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "support/assertions.h"
#include "support/stand_in_engine.h"

namespace nimbo {
namespace {

constexpr ProgressBound kReady = ProgressBound::fixed(60s);

std::string node_document(std::string_view name) {
  return fmt::format(
      R"({{"proxies":[{{"name":"{}","type":"socks5","server":"192.0.2.1","port":1080}}]}})", name);
}

Instant soon() { return Clock::now() + 30s; }

mode_t permissions(const std::string& path) {
  struct stat seen {};
  return ::stat(path.c_str(), &seen) == 0 ? seen.st_mode & 07777 : 0;
}

TEST(JudgingEngine, JudgesDocumentAfterDocumentInOneProcessThatOnlyWeReach) {
  StandInEngine stand_in;
  TempDir dir;
  const std::string folder = dir.path("judge");
  std::unique_ptr<JudgingEngine> engine = JudgingEngine::start(stand_in.binary(), folder, kReady);
  ASSERT_TRUE(engine);
  EXPECT_EQ(permissions(folder), 0700u);

  for (const char* name : {"a", "b", "c"}) {
    const std::optional<ConfigTest> verdict = engine->judge(node_document(name), soon());
    ASSERT_TRUE(verdict);
    EXPECT_TRUE(verdict->heard);
    EXPECT_EQ(verdict->refusal, std::nullopt);
  }
  // What it could not read is no verdict: its test is asked then.
  EXPECT_EQ(engine->judge("proxies: [", soon()), std::nullopt);
  EXPECT_EQ(stand_in.events("start").size(), 0u);  // None of the household's starts.

  engine.reset();
  EXPECT_FALSE(path_exists(join_path(folder, "judge.sock")));
}

TEST(JudgingEngine, OneThatEndsGivesNoVerdictAndSaysSo) {
  StandInEngine stand_in;
  TempDir dir;
  stand_in.steer({{"judge_exit_after", 1}});
  std::unique_ptr<JudgingEngine> engine =
      JudgingEngine::start(stand_in.binary(), dir.path("judge"), kReady);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->judge(node_document("a"), soon()));
  EXPECT_FALSE(engine->ended());

  EXPECT_EQ(engine->judge(node_document("b"), soon()), std::nullopt);
  EXPECT_TRUE(eventually([&] { return engine->ended(); }));
}

TEST(JudgingEngine, NoneWhereItCannotStartOrAnswer) {
  TempDir dir;
  // A socket's path has room for 107 bytes.
  EXPECT_FALSE(JudgingEngine::start("/bin/true", dir.path(std::string(120, 'x')), kReady));
  // An engine that ends at once, and one that never opens its controller.
  EXPECT_FALSE(JudgingEngine::start("/bin/false", dir.path("ends"), kReady));
  const std::string silent = dir.path("silent.sh");
  ASSERT_TRUE(write_file_atomically(silent, "#!/bin/sh\nexec sleep 60\n"));
  ASSERT_EQ(::chmod(silent.c_str(), 0700), 0);
  const Instant began = Clock::now();
  EXPECT_FALSE(JudgingEngine::start(silent, dir.path("silent"), ProgressBound::fixed(300ms)));
  EXPECT_LT(Clock::now() - began, 10s);
}

}  // namespace
}  // namespace nimbo
