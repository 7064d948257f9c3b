// Whatever a remote rule source holds, the configuration can be written and reads back the same.

#include <cstdlib>

#include "base/bytes.h"
#include "config/document/config_document.h"
#include "config/yaml_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbo;
  const std::string body(as_chars(data, size));
  const YamlNode source = parse_yaml(body).value_or(YamlNode());
  GeneratorInputs inputs;
  inputs.remote_rules.docs.push_back(
      {.body = body,
       .group_template = RuleTemplate{parse_template_groups(source["proxy-groups"])}});
  const StandardNode nodes[] = {
      {.name = "HK", .server = "node.example", .port = 443, .protocol = TrojanProtocol{"secret"}}};

  const OrderedJson root = build_config_document(nodes, {}, inputs).value().root;
  const YamlNode read_back = parse_yaml(write_yaml(root).value()).value();
  if (yaml_to_ordered_json(read_back) != root) std::abort();
  return 0;
}
