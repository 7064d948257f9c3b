#pragma once

#include <signal.h>

#include <set>

#include "base/environment.h"
#include "core/engine_control/engine_control.h"
#include "core/groups/group_selections.h"
#include "core/groups/node_faults.h"
#include "core/nimbo_core.h"
#include "engine/controller.h"
#include "engine/engine_context.h"
#include "support/assertions.h"
#include "support/log_capture.h"
#include "support/stand_in_engine.h"

namespace nimbo {

/// Engine control with short pauses, a real core's other components, and the stand-in engine.
class ControlFixture : public testing::Test {
 protected:
  using State = EngineStatusReport::State;

  static constexpr EngineControlTimings kQuick{
      .ports_settle = 0ms, .controller_ready = ProgressBound::fixed(60s), .standby_check = 5ms};

  explicit ControlFixture(EngineControlTimings timings = kQuick)
      : control(dir.path(),
                {core.engine_context(), core.settings(), core.ui_prefs(), core.pre_proxy(),
                 core.remote_rules(), core.account(), core.group_selections(), core.node_faults()},
                timings) {
    core.engine_context().timings = quick_engine_timings();
  }

  void SetUp() override { ASSERT_TRUE(get_env("NIMBO_SANDBOX")) << "run it in tests/lab/sandbox"; }

  /// One node for each letter, named by it.
  static std::vector<StandardNode> nodes(std::string_view letters) {
    std::vector<StandardNode> list;
    for (const char letter : letters) {
      list.push_back({.name = std::string(1, letter),
                      .server = fmt::format("{}.example.com", letter),
                      .port = 443,
                      .protocol = TrojanProtocol{"password"}});
    }
    return list;
  }

  std::string start(std::string_view letters = "ABC", uint16_t api_port = 9090) {
    return outcome(
        control.engine_start_exclusive(nodes(letters), engine.binary(), 7890, api_port, false));
  }

  /// Starts the core's own engine, which the core's other components use, on `start`'s ports.
  Result<void> start_core_engine(std::string_view letters) {
    return core.engine_control().engine_start_exclusive(nodes(letters), engine.binary(), 7890, 9090,
                                                        false);
  }

  State state() const { return control.engine_failure_from_state().state; }
  SelectionMap saved() { return core.group_selections().load_group_selections(); }

  // The engine's own view.

  std::string live_node() const {
    const auto group = controller_get_json(control.session().api_port, "/proxies/PROXY", 60s);
    return text_at(group.value_or(Json()), "now");
  }
  std::string live_mode() const {
    const auto general = controller_get_json(control.session().api_port, "/configs", 60s);
    return text_at(general.value_or(Json()), "mode");
  }
  std::string live_config() const { return text_at(engine.events("config").back(), "text"); }
  size_t starts() const { return engine.events("start").size(); }
  /// Of the documents that the engine took or refused, and was handed, how many differ.
  size_t distinct_documents() const {
    std::set<std::string> texts;
    for (const std::string_view kind : {"config", "refused"}) {
      for (const Json& document : engine.events(kind)) texts.insert(text_at(document, "text"));
    }
    return texts.size();
  }
  size_t processes() const {
    return std::ranges::count_if(engine.events("start"), [](const Json& start) {
      return ::kill(start.at("pid").get<pid_t>(), 0) == 0;
    });
  }

  void refuse_requests(std::string_view pattern) {
    engine.steer({{"answers", Json::array({{{"request", pattern}, {"status", 500}}})}});
  }

  LogCapture log;
  TempDir dir;
  StandInEngine engine;
  NimboCore core{dir.path()};
  EngineControl control;
};

}  // namespace nimbo
