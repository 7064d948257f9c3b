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
      {{"one", " the last ", "  ", ""}, "the last"},
      {{"", " "}, std::nullopt},
  };
  for (const auto& [lines, words] : cases) EXPECT_EQ(last_words(lines), words);
}

TEST(OutputScanTest, TheEngineHasTakenItsConfigurationOnceItSaysSo) {
  EXPECT_TRUE(configuration_taken(
      Lines{R"(time="t" level=info msg="Initial configuration complete, total time: 3ms")"}));
  EXPECT_FALSE(configuration_taken(
      Lines{R"(time="t" level=info msg="Start initial configuration in progress")", "panic: x"}));
}

}  // namespace
}  // namespace nimbo
