#include <filesystem>

#include "control_fixture.h"

namespace nimbo {
namespace {

/// A start that runs A, B refused and D chosen, with C and E held to be judged; pauses between
/// tries that a test does not wait for.
class PendingJoin : public ControlFixture {
 protected:
  static constexpr EngineControlTimings kTimings = [] {
    EngineControlTimings timings = kQuick;
    timings.pending_retry = {.first = 10ms, .longest = 40ms};
    return timings;
  }();

  PendingJoin() : ControlFixture(kTimings) {}

  void SetUp() override {
    ControlFixture::SetUp();
    if (HasFatalFailure()) return;
    engine.steer(kRefuseB);
    control.set_selected_node("D");
    ASSERT_TRUE(is_ok(control.engine_start_exclusive(nodes("ABCDE"), engine.binary(), 7890, 9090,
                                                     false, EngineControl::PendingJudging::Held)));
    ASSERT_EQ(control.nodes_in_engine().pending, (std::vector<std::string>{"C", "E"}));
  }

  /// Lets the judging go, and waits until the log tells of `tries` of one kind.
  void judge_until(std::string_view kind, size_t tries) {
    control.judge_held_nodes();
    ASSERT_TRUE(eventually([&] { return count(kind) >= tries; }));
  }

  size_t count(std::string_view piece) const {
    const std::string text = log.text();
    size_t found = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
      ++found;
    return found;
  }

  bool joined() const {
    return control.nodes_in_engine() == NodesInEngine{.running = 4} &&
           live_config().contains("E.example.com");
  }

  inline static const Json kRefuseB = {{"refuse", "B.example.com"},
                                       {"refusal", "proxy 1: unknown obfs type: gecko"}};
  static constexpr std::string_view kIdleRound = "待判定节点 共=2 未判定=2";
  static constexpr std::string_view kFailedReload = "待判定节点加入引擎的热重载失败";
};

// Past the five failures in a row after which they were once left waiting in the status for good.
// With no engine to judge them, as while an update replaces it, a round judges nothing.
TEST_F(PendingJoin, NodesThatWaitAreJudgedHoweverManyRoundsJudgeNothing) {
  const std::string away = engine.binary() + ".away";
  std::filesystem::rename(engine.binary(), away);
  judge_until(kIdleRound, 6);
  std::filesystem::rename(away, engine.binary());
  EXPECT_TRUE(eventually([&] { return joined(); }));
}

TEST_F(PendingJoin, ReloadsThatBringThemInAreTriedAgainUntilOneWorks) {
  Json failing = kRefuseB;
  failing["answers"] = Json::array({{{"request", "PUT /configs"}, {"status", 500}}});
  engine.steer(failing);
  judge_until(kFailedReload, 6);
  engine.steer(kRefuseB);
  EXPECT_TRUE(eventually([&] { return joined(); }));
}

// What the engine refuses, and a list that no longer has them, leave nothing to judge them.
TEST_F(PendingJoin, NodesThatNothingWillBringInAreNotCountedAsPending) {
  engine.steer({{"answers", Json::array({{{"request", "PUT /configs"},
                                          {"status", 400},
                                          {"body", {{"message", "ProxyGroup PROXY: odd"}}}}})}});
  control.judge_held_nodes();
  EXPECT_TRUE(eventually([&] { return control.nodes_in_engine().pending.empty(); }));
  EXPECT_EQ(control.nodes_in_engine().running, 2);
}

TEST_F(PendingJoin, NodesOfAListThatWentAreNotCountedAsPending) {
  engine.steer({{"answers", Json::array({{{"request", "PUT /configs"}, {"status", 500}}})}});
  EXPECT_FALSE(control.set_nodes(nodes("FG")));
  EXPECT_TRUE(eventually([&] { return control.nodes_in_engine().pending.empty(); }));
  EXPECT_TRUE(count("节点列表已更换"));
}

}  // namespace
}  // namespace nimbo
