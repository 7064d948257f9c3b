// Drives engine control step by step, as only a long-lived process can.
//
//     control_driver DATA_DIR
//
// Each line of standard input is a verb and its argument: "start NODES_JSON", "nodes NODES_JSON",
// "select NAME", "mode MODE", "restart" or "stop". Each is answered with the core's view, in JSON.

#include <iostream>
#include <string>

#include "base/json.h"
#include "core/engine_control/engine_control.h"
#include "core/engine_control/start_inputs.h"
#include "core/nimbo_core.h"

namespace nimbo {
namespace {

Result<void> perform(EngineControl& control, std::string_view verb, const std::string& argument) {
  if (verb == "start") {
    auto nodes = TRY(parse_nodes_input(argument, "engine_start"));
    return control.engine_start_exclusive(std::move(nodes), "/usr/bin/mihomo", 7890, 9090, false);
  }
  if (verb == "select") return control.select_node(argument);
  if (verb == "restart") return control.engine_restart();
  if (verb == "nodes") {
    auto nodes = TRY(parse_nodes_input(argument, "set_nodes"));
    TRY(control.set_nodes(std::move(nodes)));
  } else if (verb == "mode") {
    TRY(control.engine_set_mode(argument));
  } else {
    control.engine_stop();
  }
  return {};
}

Json view(const EngineControl& control, const Result<void>& outcome) {
  const EngineSession session = control.session();
  return {{"outcome", outcome ? "ok" : outcome.error().code},
          {"running", control.engine_failure_from_state().is_running()},
          {"node", session.selected_node},
          {"mode", to_string(session.prefs.proxy_mode)}};
}

}  // namespace
}  // namespace nimbo

int main(int, char** argv) {
  nimbo::NimboCore core(argv[1]);
  for (std::string verb, argument; std::cin >> verb && std::getline(std::cin, argument);) {
    const auto outcome = nimbo::perform(core.engine_control(), verb, argument.erase(0, 1));
    std::cout << nimbo::dump_json(nimbo::view(core.engine_control(), outcome)) << std::endl;
  }
}
