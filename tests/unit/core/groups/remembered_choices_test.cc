// The engine remembers choices and pins in its working directory, and puts them back after a
// reload or a restart: what the groups hold afterwards must be what we saved.

#include "base/json.h"
#include "base/text.h"
#include "core/groups/group_members.h"
#include "core/groups/group_selections.h"
#include "engine/controller.h"
#include "engine/manager_fixture.h"

namespace nimbo {
namespace {

class RememberedChoicesTest : public ManagerFixture {
 protected:
  RememberedChoicesTest() {
    params.config = replace_all(params.config, "rules:",
                                "  - {name: Sel, type: select, proxies: [A, B]}\n"
                                "  - {name: Auto, type: url-test, proxies: [A, B]}\n"
                                "rules:");
  }

  /// What the group holds: its choice, and for a URLTest its pin.
  std::string holds(std::string_view group) const {
    const Json proxy = controller_get_json(9090, controller_proxy_path(group), 60s).value();
    const std::string pin = text_at(proxy, "fixed");
    return pin.empty() ? text_at(proxy, "now") : "pinned " + pin;
  }

  /// A choice made through the engine while it runs, and saved.
  void choose(const std::string& group, const std::string& member) {
    ASSERT_TRUE(is_ok(select_node_in_group(9090, group, member)));
    ASSERT_TRUE(is_ok(selections.sync_group_selection(group, member)));
  }

  GroupSelections selections{dir.path(), context};
};

TEST_F(RememberedChoicesTest, AfterARestartOrReloadTheGroupsHoldWhatWasSaved) {
  ASSERT_EQ(start(), "ok");
  choose("Sel", "B");
  choose("Auto", "B");
  manager.stop();

  // While the proxy is stopped, the user chooses again, and the pin is no longer asked for.
  dir.write("group_selections.json", R"({"Sel":"A"})");
  ASSERT_EQ(start(), "ok");
  selections.replay_group_selections(9090);
  EXPECT_EQ(holds("Sel"), "A");
  EXPECT_EQ(holds("Auto"), "A");

  // A pin that only the engine remembers.
  ASSERT_TRUE(is_ok(select_node_in_group(9090, "Auto", "B")));
  ASSERT_EQ(controller_put_config(9090, params.config, ProgressBound::fixed(15s)).value().status,
            204);
  selections.replay_group_selections(9090);
  EXPECT_EQ(holds("Sel"), "A");
  EXPECT_EQ(holds("Auto"), "A");
}

}  // namespace
}  // namespace nimbo
