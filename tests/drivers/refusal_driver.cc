// Reads a JSON array of engine configurations from standard input, has the engine given as the
// only argument judge each one as a start would, before it spawns the engine, and prints the array
// of what each refusal leaves out: {"what", "reason"}, or null for a configuration that the
// engine takes.

#include <iostream>
#include <iterator>

#include "base/json.h"
#include "core/engine_control/refusals.h"
#include "engine/config_test.h"

int main(int argc, char** argv) {
  using namespace nimbo;
  if (argc != 2) return 2;
  const Json configs = parse_json(std::string(std::istreambuf_iterator(std::cin), {})).value();
  Json answers = Json::array();
  for (const Json& config : configs) {
    const std::string text = config.get<std::string>();
    const std::optional<std::string> reason = test_engine_config(argv[1], "/tmp/mihomo", text, 10s);
    LeftOutParts left_out;
    const std::optional<LeftOut> left =
        reason ? leave_out_refused(*reason, text, left_out) : std::nullopt;
    answers.push_back(left ? Json{{"what", left->what}, {"reason", left->reason}} : Json());
  }
  std::cout << dump_json(answers);
}
