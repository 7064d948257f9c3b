#include "control_fixture.h"

namespace nimbo {
namespace {

using Outcome = WaitingNodeJudged::Outcome;

// B, the first, is odd. A start with A chosen runs A, and leaves C, D and E waiting, whose judging
// the engine holds at C: a node chosen among them is judged ahead of it. (The engine's refusals of
// a node that waits are its own: the system tests see them with the pinned engine.)
class WaitingChoice : public ControlFixture {
 protected:
  void SetUp() override {
    ControlFixture::SetUp();
    std::vector<StandardNode> list = nodes("BACDE");
    list[0].server = "odd.example.com";
    engine.steer({{"refuse", "odd.example.com"},
                  {"refusal", "proxy 0: unknown obfs type: gecko"},
                  {"hang_holding", R"("name":"C")"}});
    control.set_selected_node("A");
    ASSERT_TRUE(is_ok(control.engine_start_exclusive(list, engine.binary(), 7890, 9090, false)));
    ASSERT_EQ(control.nodes_in_engine().pending, (std::vector<std::string>{"C", "D", "E"}));
  }
};

TEST_F(WaitingChoice, IsJudgedAheadOfTheRestAndJoinsWithoutBeingSwitchedTo) {
  EXPECT_EQ(control.judge_chosen_node("D").outcome, Outcome::Joined);
  EXPECT_THAT(live_config(), testing::HasSubstr("D.example.com"));
  EXPECT_THAT(live_config(), testing::Not(testing::HasSubstr("odd.example.com")));
  EXPECT_EQ(live_node(), "A");

  EXPECT_EQ(control.judge_chosen_node("A").outcome, Outcome::NotWaiting);
  EXPECT_EQ(control.judge_chosen_node("D").outcome, Outcome::NotWaiting);
}

}  // namespace
}  // namespace nimbo
