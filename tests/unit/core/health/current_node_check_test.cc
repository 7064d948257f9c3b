#include "core/health/current_node_check.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "base/json.h"
#include "support/delay_controller.h"
#include "support/log_capture.h"

namespace nimbo {
namespace {

using enum CurrentNodeOutcome::Verdict;

constexpr int kHangs = DelayController::kHangs;

/// Gives the controller a main group that is on its first member.
HealthCheckArgs args_for(DelayController& controller, const std::vector<std::string>& members) {
  const Json group{{"type", "Selector"}, {"now", members.front()}, {"all", members}};
  controller.server().on("/proxies",
                         HttpReply::json(dump_json(Json{{"proxies", {{"PROXY", group}}}})));
  return {.settings = controller.settings(2), .budget = 1h, .snapshot_pause = 0ms};
}

TEST(CurrentNodeCheck, TheVerdictFollowsTheDelaysAndTheSettings) {
  const struct {
    const char* what;
    DelayController::Script delays;
    std::string hint;
    bool auto_switch = false;
    bool batch_enabled = true;
    CurrentNodeOutcome::Verdict verdict;
    std::string node = "A";
    uint32_t tested;
    std::string offered;
  } cases[] = {
      {.what = "a member as hint",
       .delays = {{"B", {9}}},
       .hint = " B ",
       .verdict = Alive,
       .node = "B",
       .tested = 1},
      {.what = "a stranger as hint",
       .delays = {{"A", {9}}},
       .hint = "X",
       .verdict = Alive,
       .tested = 1},
      {.what = "the fastest",
       .delays = {{"B", {80}}, {"C", {40}}},
       .auto_switch = true,
       .verdict = Switch,
       .tested = 2,
       .offered = "C=20"},
      {.what = "an offer",
       .delays = {{"B", {80}}},
       .verdict = Notify,
       .tested = 2,
       .offered = "B=40"},
      {.what = "already in use",
       .delays = {{"A", {9}}},
       .hint = "B",
       .auto_switch = true,
       .verdict = Dead,
       .node = "B",
       .tested = 2},
      {.what = "all dead", .verdict = Notify, .tested = 2},
      {.what = "all dead, switching", .auto_switch = true, .verdict = Dead, .tested = 2},
      {.what = "no batch",
       .delays = {{"B", {9}}},
       .batch_enabled = false,
       .verdict = Notify,
       .tested = 1},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    DelayController controller(row.delays);
    HealthCheckArgs args = args_for(controller, {"A", "DIRECT", "B", "C"});
    args.settings.delay_reduction_percent = 50;
    args.hint = row.hint;
    args.auto_switch = row.auto_switch;
    args.batch_enabled = row.batch_enabled;

    const CurrentNodeOutcome outcome = check_current_node(args);
    std::string offered;
    for (const auto& [name, ms] : outcome.alternatives) offered += fmt::format("{}={}", name, ms);
    EXPECT_EQ(outcome.verdict, row.verdict);
    EXPECT_EQ(outcome.node, row.node);
    EXPECT_EQ(outcome.tested, row.tested);
    EXPECT_EQ(offered, row.offered);
  }
}

TEST(CurrentNodeCheck, ALongListIsCutAndEachNodeTriedOnceAndBriefly) {
  DelayController controller({});
  std::vector<std::string> members;
  for (int number = 0; number < 40; ++number) members.push_back(fmt::format("N{}", number));
  EXPECT_EQ(check_current_node(args_for(controller, members)).tested, 24);

  const std::vector<ServedRequest> requests = controller.server().requests();
  ASSERT_EQ(requests.size(), 1 + 1 + 24);
  EXPECT_TRUE(requests[1].query.ends_with("timeout=6000"));
  EXPECT_TRUE(requests[2].query.ends_with("timeout=3000"));
}

TEST(CurrentNodeCheck, ConvergingDoesNotWaitForASilentNode) {
  DelayController controller({{"silent", {kHangs}}, {"live", {70}}, {"late", {10}}});
  const std::vector<std::string> candidates = {"silent", "live", "dead", "late"};
  const BatchDelayResult batch = batch_delay_test(candidates, controller.settings(2), {});
  ASSERT_EQ(batch.alive.size(), 1);
  EXPECT_EQ(batch.best()->name, "live");
  EXPECT_EQ(batch.tested, 2);
  EXPECT_FALSE(batch.timed_out);
}

TEST(CurrentNodeCheck, ATestThatEndsAbnormallyIsLoggedAndLeftOut) {
  const LogCapture log;
  const std::vector<std::string> candidates = {"live", "broken", "dead"};
  const auto probe = [](std::string_view name, const SpeedTestSettings&, std::stop_token) {
    if (name == "broken") throw std::runtime_error("out of threads");
    return name == "live" ? std::optional<uint32_t>(70) : std::nullopt;
  };
  const BatchDelayResult batch = batch_delay_test(candidates, {.api_port = 1}, {}, probe);
  ASSERT_EQ(batch.alive.size(), 1);
  EXPECT_EQ(batch.best()->name, "live");
  EXPECT_EQ(batch.tested, 2);
  EXPECT_FALSE(batch.timed_out);
  EXPECT_TRUE(log.contains(
      "WARN proxy_ffi::nimbo_core::node_health: [NodeHealth] 测速任务异常: out of threads"))
      << log.text();
}

TEST(CurrentNodeCheck, RunningOutOfTimeIsNoFaultOfTheNode) {
  DelayController controller({{"C", {kHangs}}, {"D", {kHangs}}});
  HealthCheckArgs args = args_for(controller, {"A", "B", "C", "D"});
  std::stop_source stop;
  const std::jthread stopper([&] {
    controller.server().wait_for_requests(5);
    stop.request_stop();
  });
  const CurrentNodeOutcome in_batch = check_current_node(args, stop.get_token());
  EXPECT_EQ(in_batch.verdict, Skipped);
  EXPECT_EQ(in_batch.tested, 0);

  args.hint = "C";
  args.budget = 50ms;
  EXPECT_EQ(check_current_node(args).verdict, Skipped);
}

TEST(CurrentNodeCheck, AFailingControllerIsAskedThreeTimes) {
  DelayController controller({});
  const HealthCheckArgs args = args_for(controller, {"A"});
  controller.server().on("/proxies", HttpReply::json("{}", 503));
  EXPECT_EQ(check_current_node(args).verdict, Skipped);
  EXPECT_EQ(controller.server().requests().size(), 3);
}

}  // namespace
}  // namespace nimbo
