#include <fcntl.h>
#include <signal.h>

#include <thread>

#include "base/child.h"
#include "base/files.h"
#include "base/run_program.h"
#include "base/text.h"
#include "support/assertions.h"
#include "support/temp_dir.h"

namespace nimbo {
namespace {

Result<ProgramOutput, RunError> shell(std::string script, RunOptions options = {.timeout = 60s}) {
  return run_program({"sh", "-c", std::move(script)}, options);
}

TEST(RunProgram, FeedsAndDrainsAtOnce) {
  const std::string input(4 * kMiB, 'x');
  const auto output =
      shell("head -c 1000000 /dev/zero >&2; cat; exit 3", {.input = input, .timeout = 60s});
  ASSERT_TRUE(is_ok(output));
  EXPECT_TRUE(output->out == input);
  EXPECT_EQ(output->err.size(), 1'000'000u);
  EXPECT_EQ(output->status.code, 3);
}

TEST(RunProgram, SurvivesAProgramThatDoesNotRead) {
  ::signal(SIGPIPE, SIG_DFL);
  const std::string input(4 * kMiB, 'x');
  EXPECT_EQ(shell("exec <&-; sleep 0.1", {.input = input, .timeout = 60s})->status.code, 0);
}

TEST(RunProgram, WaitsForAsLongAsItIsToldWithinItsTimeout) {
  std::vector<pid_t> asked;
  const auto looks = [&](int yes) {
    asked.clear();
    return [&asked, yes](pid_t pid, Instant) {
      asked.push_back(pid);
      return int(asked.size()) <= yes;
    };
  };
  const auto told =
      shell("sleep 0.3; echo $$", {.timeout = 60s, .keep_waiting = looks(1000), .look = 10ms});
  ASSERT_TRUE(is_ok(told));
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(told->out, fmt::format("{}\n", asked.front()));

  EXPECT_EQ(shell("exec sleep 1000", {.timeout = 60s, .keep_waiting = looks(3), .look = 10ms})
                .error()
                .kind,
            RunError::Kind::TimedOut);
  EXPECT_EQ(asked.size(), 4u);
  EXPECT_EQ(shell("exec sleep 1000", {.timeout = 50ms, .keep_waiting = looks(1000)}).error().kind,
            RunError::Kind::TimedOut);
}

// The child runs on our memory until its exec: what it changes of itself before must be its own.
TEST(Child, LeadsASessionAndTakesAGroupOfItsOwn) {
  // The sixth field of the stat line is the session.
  const auto session = shell("set -- $(cat /proc/$$/stat); echo $6 $$", {.new_session = true});
  const std::vector<std::string_view> ids = split_whitespace(session.value().out);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_NE(ids[0], std::to_string(::getsid(0)));

  const TempDir dir;
  const std::string told = dir.path("gid");
  auto child = Child::spawn(
      {.argv = {"sh", "-c", "id -g > " + told}, .gid = ::getgid(), .new_session = true});
  ASSERT_TRUE(is_ok(child));
  EXPECT_EQ(child->wait_for(60s)->code, 0);
  EXPECT_EQ(read_file(told).value(), fmt::format("{}\n", ::getgid()));
}

TEST(RunProgram, DoesNotWaitForDescendants) {
  EXPECT_EQ(shell("sleep 1000 & echo done").value().out, "done\n");
}

TEST(RunProgram, TellsItsFailuresApart) {
  using Kind = RunError::Kind;
  const TempDir dir;
  std::stop_source stop;
  const std::jthread stopper([&] { stop.request_stop(); });

  EXPECT_TRUE(run_program({"no-such-program"}).error().cause.is_missing());
  EXPECT_EQ(run_program({dir.write("plain", "")}).error().cause.code, EACCES);
  EXPECT_EQ(shell("exec sleep 1000", {.timeout = 20ms}).error().kind, Kind::TimedOut);
  EXPECT_EQ(shell("exec sleep 1000", {.timeout = 1000s, .stop = stop.get_token()}).error().kind,
            Kind::Stopped);
  EXPECT_EQ(shell("exec yes", {.timeout = 60s, .max_output = kMiB}).error().kind,
            Kind::TooMuchOutput);
}

TEST(Child, InheritsNoDescriptorAndNoIgnoredSignal) {
  const UniqueFd inherited(::fcntl(0, F_DUPFD, 50));
  ::signal(SIGPIPE, SIG_IGN);

  EXPECT_EQ(shell("ls /proc/$$/fd").value().out, "0\n1\n2\n");
  EXPECT_EQ(shell("kill -PIPE $$").value().status.signal, SIGPIPE);
}

TEST(Child, EndsWithItsHandle) {
  const pid_t pid = Child::spawn({.argv = {"sleep", "1000"}}).value().pid();
  EXPECT_FALSE(process_exists(pid));
}

TEST(Child, KeepsItsStatus) {
  Child child = Child::spawn({.argv = {"sh", "-c", "exit $CODE"}, .env = {{"CODE", "7"}}}).value();
  EXPECT_EQ(child.wait_for(60s)->code, 7);
  EXPECT_EQ(child.kill().code, 7);
}

TEST(Child, CanBeLeftToInit) {
  const TempDir dir;
  EXPECT_EQ(spawn_detached({.argv = {dir.path("missing")}}).error().code, ENOENT);
  ASSERT_TRUE(is_ok(spawn_detached({.argv = {"touch", dir.path("ran")}})));
  EXPECT_TRUE(eventually([&] { return path_exists(dir.path("ran")); }));
}

}  // namespace
}  // namespace nimbo
