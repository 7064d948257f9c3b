#include "core/health/delay_test.h"

#include <gtest/gtest.h>

#include <latch>

#include "base/text.h"
#include "core/health/speed_test_job.h"
#include "support/delay_controller.h"

namespace nimbo {
namespace {

constexpr int kFails = DelayController::kFails;
constexpr int kHangs = DelayController::kHangs;

using Results = std::vector<SpeedTestResult>;

TEST(DelayTest, OnlyTheDefaultProbeIsMovedToHttps) {
  const std::string standard = default_delay_test_url();
  const std::string plain = to_ascii_upper(replace_all(standard, "https", "http"));
  EXPECT_EQ(normalize_probe_url(" " + plain + " "), standard);
  EXPECT_EQ(normalize_probe_url("http://probe.example.com/"), "http://probe.example.com/");
}

TEST(DelayTest, AJobRetriesReducesAndSkipsWhatTheEngineLacks) {
  DelayController controller(
      {{"quick", {201}}, {"second", {kFails, 1}}, {"third", {kFails, kFails, 9}}, {"odd", {9}}});
  SpeedTestSettings settings = controller.settings(3);
  settings.delay_reduction_percent = 50;
  auto nodes = DelayController::nodes({"quick", "second", "third", "odd"});
  nodes.back().protocol = ShadowTlsProtocol{};

  std::latch ended(1);
  const SpeedTestJob job("id", nodes, settings, EngineType::Mihomo, [&] { ended.count_down(); });
  ended.wait();
  EXPECT_EQ(
      job.speed_test_snapshot(),
      (Results{{"quick", false, 100}, {"second", false, 1}, {"third", false}, {"odd", false}}));
  EXPECT_EQ(controller.server().requests().size(), 5);
}

TEST(DelayTest, ACancelEndsRequestsAndPausesAndLeavesTheirNodesPending) {
  DelayController controller({{"quick", {40}}, {"silent", {kHangs}}, {"waiting", {40}}});
  SpeedTestSettings settings = controller.settings(2);
  settings.retry_interval = 1h;
  int ends = 0;
  SpeedTestJob job("id", DelayController::nodes({"quick", "silent", "pausing", "waiting"}),
                   settings, EngineType::Mihomo, [&] { ++ends; });
  ASSERT_TRUE(controller.server().wait_for_requests(3));
  EXPECT_FALSE(job.speed_test_is_done());

  job.speed_test_cancel();
  EXPECT_TRUE(job.speed_test_is_done());
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(job.speed_test_snapshot(),
            (Results{{"quick", false, 40}, {"silent"}, {"pausing"}, {"waiting"}}));
  EXPECT_EQ(controller.server().requests().size(), 3);
}

}  // namespace
}  // namespace nimbo
