#include <fcntl.h>

#include "base/files.h"
#include "engine/output_capture.h"
#include "engine/output_ring.h"
#include "engine/output_scan.h"
#include "support/assertions.h"
#include "support/log_capture.h"

namespace nimbo {
namespace {

using testing::ElementsAre;
using Lines = std::vector<std::string>;

TEST(OutputRingTest, KeepsTheNewestLinesAndCountsAll) {
  OutputRing ring;
  for (int line = 1; line <= 2001; ++line) ring.push(std::to_string(line));
  EXPECT_EQ(ring.since(0).front(), "2");
  EXPECT_THAT(ring.since(1999), ElementsAre("2000", "2001"));
  EXPECT_THAT(ring.tail(1), ElementsAre("2001"));
  ring.clear();
  ring.push("next");
  EXPECT_THAT(ring.since(2000), ElementsAre("next"));
  EXPECT_TRUE(ring.since(2002).empty());
}

TEST(OutputCaptureTest, DecodesAndBoundsLines) {
  Pipe output = make_pipe().value();
  Lines lines;
  const std::string longest(65535, 'a');
  {
    OutputCapture capture("test", std::move(output.read_end), make_pipe().value().read_end,
                          [&](std::string line) { lines.push_back(std::move(line)); });
    ASSERT_TRUE(
        is_ok(write_all(output.write_end.get(), "x\r\r\n\nf\xFFo\n" + longest + "\n" + longest +
                                                    std::string(5000, 'b') + "\nend")));
    output.write_end.reset();
  }
  EXPECT_THAT(lines,
              ElementsAre("x", "", "f\uFFFDo", longest, longest + "b ...[truncated]", "end"));
}

TEST(OutputCaptureTest, GivesUpOnAStreamThatKeepsFailing) {
  const LogCapture log;
  const OutputCapture capture("test", open_file("/", O_RDONLY).value(),
                              make_pipe().value().read_end, {});
  EXPECT_TRUE(eventually([&] { return log.contains("停止采集"); }));
}

TEST(OutputScanTest, RecognisesTunFailures) {
  const std::pair<std::string, bool> cases[] = {
      {"Start TUN listening error: x", true},      {"[Retrying] configure tun interface", true},
      {"Start TUN: not permitted (denied)", true}, {"start tunnel ok, start tun failed", true},
      {"FATAL start inbound/tun[0]", true},        {"level=error no wintun", true},
      {"start tunnel server error", false},        {"[retrying] start tun failed", false},
      {"level=error a --> wintun.example", false}, {"Start TUN ok", false},
  };
  for (const auto& [line, fails] : cases) {
    EXPECT_EQ(scan_tun_output(Lines{" " + line}).failure_line,
              fails ? std::optional(line) : std::nullopt)
        << line;
  }
  EXPECT_EQ(scan_tun_output(Lines{"[retrying] 1", R"(msg="[retrying] \"2\"" x)"}).retry_message,
            R"([retrying] "2")");
}

// As the pinned engine prints them: a refused start, and a refused test (`-t`).
TEST(OutputScanTest, FindsTheReasonOfARefusedConfiguration) {
  constexpr std::string_view kInfo = R"(time="t" level=info msg="Start initial configuration")";
  constexpr std::string_view kReason = R"(proxy 1: ss 198.51.100.7:8388 cipher: \"rc4\")";
  const std::pair<Lines, std::optional<std::string>> cases[] = {
      {{std::string(kInfo),
        fmt::format(R"(time="t" level=fatal msg="Parse config error: {}")", kReason)},
       R"(proxy 1: ss 198.51.100.7:8388 cipher: "rc4")"},
      {{std::string(kInfo), R"(time="t" level=error msg="invalid domain")",
        "configuration file /tmp/d.yaml test failed"},
       "invalid domain"},
      {{R"(time="t" level=error msg="Start Redir server error: bind")",
        "configuration test failed"},
       "Start Redir server error: bind"},
      // A running engine's errors, and a fatal end that is no refusal.
      {{R"(time="t" level=error msg="dial failed")"}, std::nullopt},
      {{R"(time="t" level=fatal msg="post-up script error: x")"}, std::nullopt},
      {{"configuration test failed"}, std::nullopt},
  };
  for (const auto& [lines, reason] : cases) EXPECT_EQ(config_refusal(lines), reason);
}

// What an engine that ended without a verdict said, as older builds panic in `-t`.
TEST(OutputScanTest, TheLastWordsOfAnEngineThatGaveNoVerdictAreItsPanicOrItsLastLine) {
  const std::pair<Lines, std::optional<std::string>> cases[] = {
      {{R"(time="t" level=info msg="Start initial configuration in progress")",
        "panic: invalid script 'x' ", "", "goroutine 1 [running]:", "main.main()", "\t/x.go:1"},
       "panic: invalid script 'x'"},
      {{"unexpected fault address 0x7f4f56b1a008", "fatal error: fault",
        "[signal SIGBUS: bus error code=0x2 addr=0x7f4f56b1a008 pc=0xb29a37]", "\t/x.go:1 +0x176"},
       "fatal error: fault"},
      {{"one", " the last ", "  ", ""}, "the last"},
      {{"", " "}, std::nullopt},
  };
  for (const auto& [lines, words] : cases) EXPECT_EQ(last_words(lines), words);
}

// At the level that the router logs (warning), a crash in reading the cache says so by its stack.
TEST(OutputScanTest, TheEngineHasTakenItsConfigurationOnceItSaysSoOrCrashesInItsCache) {
  EXPECT_TRUE(configuration_taken(
      Lines{R"(time="t" level=info msg="Initial configuration complete, total time: 3ms")"}));
  EXPECT_TRUE(configuration_taken(
      Lines{"unexpected fault address 0x7f4f56b1a008", "fatal error: fault",
            "goroutine 1 gp=0x24f8720241e0 m=6 mp=0x24f8726c2008 [running]:",
            "github.com/metacubex/bbolt.Open({0x24f8725b0000, 0x11}, 0x1b6, 0x24f872318000)",
            "github.com/metacubex/mihomo/component/profile/cachefile.initCache()"}));
  EXPECT_FALSE(configuration_taken(
      Lines{R"(time="t" level=info msg="Start initial configuration in progress")", "panic: x"}));
  EXPECT_FALSE(configuration_taken(Lines{"panic: invalid script 'x'", "goroutine 1 [running]:",
                                         "github.com/metacubex/mihomo/transport/restls.New()"}));
}

}  // namespace
}  // namespace nimbo
