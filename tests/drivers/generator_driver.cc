// Reads a JSON array of requests from standard input, and prints the array of the engine
// configurations for them. The keys of a request are those that the functions below read. On
// standard error goes the array of each request's log lines above DEBUG, one text each.

#include <iostream>
#include <iterator>

#include "base/json_record.h"
#include "config/extra_hosts.h"
#include "config/generator.h"
#include "config/rules/remote_rule_state.h"
#include "log/logger.h"
#include "node/node_json.h"

namespace nimbo {
namespace {

std::vector<StandardNode> read_nodes(const Json& list) {
  std::vector<StandardNode> nodes;
  for (const Json& node : elements(list)) nodes.push_back(node_from_value(node).value());
  return nodes;
}

GeneratorOptions read_options(const Json& request) {
  GeneratorOptions options;
  options.mode = parse_proxy_mode(text_at(request, "mode"));
  options.run_mode = parse_run_mode(text_at(request, "run_mode"));
  options.warp_mode = parse_warp_mode(text_at(request, "warp_mode"));
  options.custom_exit = CustomExit::from_json(member(request, "custom_exit"));
  options.custom_exit2 = CustomExit::from_json(member(request, "custom_exit2"));
  options.pre_proxy_nodes = read_nodes(member(request, "pre_proxy_nodes"));
  read_member(request, "preproxy_port", options.preproxy_port);
  read_member(request, "dns_listen_port", options.dns_listen_port);
  read_member(request, "dns_config", options.dns_config);
  read_member(request, "direct_domains", options.direct_domains);
  read_member(request, "engine_work_dir", options.engine_work_dir);
  return options;
}

RemoteRuleDoc read_remote_doc(const Json& source) {
  RemoteRuleDoc doc{.body = text_at(source, "body"),
                    .strategy = parse_remote_rule_mode(text_at(source, "strategy"))};
  if (source.contains("url")) doc.rule_provider = {text_at(source, "url"), "remote", "domain"};
  if (source.contains("groups")) doc.group_template = {elements(source["groups"]), {}};
  return doc;
}

std::string generate(const Json& request) {
  std::vector<RemoteRuleDoc> docs;
  for (const Json& doc : elements(member(request, "remote"))) docs.push_back(read_remote_doc(doc));
  RemoteRuleState remote_rules;
  remote_rules.update_remote_rule_snapshot(std::move(docs), RemoteRuleMode::Merge);
  const ExtraHosts extra_hosts;
  const auto yaml = MihomoGenerator(remote_rules, extra_hosts)
                        .generate(read_nodes(member(request, "nodes")), read_options(request));
  return yaml ? *yaml : yaml.error().to_string();
}

}  // namespace
}  // namespace nimbo

int main() {
  using namespace nimbo;
  const Json requests = parse_json(std::string(std::istreambuf_iterator(std::cin), {})).value();
  Json answers = Json::array();
  Json warnings = Json::array();
  std::string lines;
  set_log_observer([&](std::string_view line) {
    if (!line.starts_with("DEBUG") && !line.starts_with("TRACE")) lines.append(line).append("\n");
  });
  for (const Json& request : elements(requests)) {
    answers.push_back(generate(request));
    warnings.push_back(std::exchange(lines, {}));
  }
  set_log_observer(nullptr);
  std::cout << dump_json(answers);
  std::cerr << dump_json(warnings);
}
