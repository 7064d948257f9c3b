// Reads a JSON array of engine configurations from standard input and settles each one with the
// engine given as the only argument judging in the loop, as a start would before it spawns the
// engine. Prints, for each, {"left_out": [what…], "error": reason or null}.
//
// The next document is the refused one without what the settling chose to leave out: its nodes,
// groups (also as members, and the rules that lead to them), rules, listeners, hosts and rule
// providers (with the rules that use them), the `dns` section for the DNS layer and the rule
// providers for the remote rules.

#include <iostream>
#include <iterator>

#include "base/json.h"
#include "base/yaml.h"
#include "config/document/left_out.h"
#include "config/text_list.h"
#include "core/engine_control/refusal_probes.h"
#include "core/engine_control/refusals.h"
#include "engine/config_test.h"

namespace nimbo {
namespace {

constexpr char kDataDir[] = "/tmp/mihomo";

bool listed_name(const OrderedJson& item, const std::vector<std::string>& names) {
  return item.is_object() && item.contains("name") && item["name"].is_string() &&
         is_listed(names, item["name"].get<std::string>());
}

std::string without(const OrderedJson& refused, const LeftOutParts& left_out) {
  OrderedJson root = refused;
  if (root.contains("proxies")) {
    std::erase_if(root["proxies"].get_ref<OrderedJson::array_t&>(),
                  [&](const OrderedJson& node) { return listed_name(node, left_out.nodes); });
    for (OrderedJson& group : root["proxy-groups"]) {
      if (!group.contains("proxies")) continue;
      std::erase_if(group["proxies"].get_ref<OrderedJson::array_t&>(), [&](const OrderedJson& m) {
        return m.is_string() && is_listed(left_out.nodes, m.get<std::string>());
      });
    }
  }
  leave_out_refused_items(root, left_out);
  if (left_out.dns_settings) root.erase("dns");
  if (left_out.remote_rules) root.erase("rule-providers");
  return dump_json(root);
}

Json settle(const std::string& engine, const std::string& text) {
  const auto document = parse_yaml(text);
  if (!document) return {{"left_out", Json::array()}, {"error", document.error()}};
  const OrderedJson refused = yaml_to_ordered_json(*document);
  const auto test = [&](const std::string& config, Instant deadline) {
    return test_engine_config(engine, kDataDir, config, time_until(deadline)).refusal;
  };
  EngineVerdicts verdicts("");
  GeneratorOptions options;
  const auto settled = settle_document(
      text, options,
      [&](const GeneratorOptions& chosen) { return without(refused, chosen.left_out); },
      {.document = test, .probe = engine_probe(engine, kDataDir), .verdicts = &verdicts},
      Clock::now() + 30s);
  Json left = Json::array();
  if (settled) {
    for (const LeftOut& item : settled->left_out) left.push_back(item.what);
  }
  return {{"left_out", left}, {"error", settled ? Json() : Json(settled.error().reason)}};
}

}  // namespace
}  // namespace nimbo

int main(int argc, char** argv) {
  using namespace nimbo;
  if (argc != 2) return 2;
  const Json configs = parse_json(std::string(std::istreambuf_iterator(std::cin), {})).value();
  Json answers = Json::array();
  for (const Json& config : configs) answers.push_back(settle(argv[1], config.get<std::string>()));
  std::cout << dump_json(answers);
}
