#include "openwrt/commands/speed_test.h"

#include <gtest/gtest.h>

#include "core/health/speed_test_job.h"
#include "support/delay_controller.h"
#include "support/temp_dir.h"

namespace nimbo {
namespace {

TEST(SpeedTestCommand, NodesThatTheBudgetDidNotReachAreNotLeftTesting) {
  const TempDir dir;
  DelayController controller({{"quick", {40}}, {"silent", {DelayController::kHangs}}});
  SpeedTestJob job("id", DelayController::nodes({"quick", "dead", "silent"}),
                   controller.settings(1), EngineType::Mihomo, [] {});
  ASSERT_TRUE(controller.server().wait_for_requests(4));

  using Delays = std::vector<NodeDelay>;
  EXPECT_EQ(follow_speed_test(job, dir.path(), 0ms),
            (Delays{{"quick", 40}, {"dead", std::nullopt}, {"silent", std::nullopt}}));
  EXPECT_EQ(load_node_delays(load_ow_config(dir.path())),
            (Delays{{"quick", 40}, {"dead", std::nullopt}}));
}

}  // namespace
}  // namespace nimbo
