#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/document/config_document.h"
#include "config/text_list.h"

namespace nimbo {

inline OrderedJson ordered(std::string_view json) { return parse_ordered_json(json).value(); }

inline StandardNode sample_node(std::string name, Protocol protocol = TrojanProtocol{"secret"},
                                std::string server = "192.0.2.2") {
  return {.name = std::move(name),
          .server = std::move(server),
          .port = 443,
          .protocol = std::move(protocol)};
}

inline TextList keys_of(const OrderedJson& mapping) {
  TextList keys;
  for (const auto& entry : mapping.items()) keys.push_back(entry.key());
  return keys;
}

/// Set the members, call `build`, then look into the document.
class ConfigTest : public testing::Test {
 protected:
  void build() { document = build_config_document(nodes, options, inputs).value(); }
  std::string failure() const {
    const auto result = build_config_document(nodes, options, inputs);
    return result ? "" : result.error();
  }

  const OrderedJson& at(std::string_view key) const { return document.root.at(key); }
  TextList rules() const { return at("rules").get<TextList>(); }

  TextList names_in(std::string_view list) const {
    TextList names;
    for (const OrderedJson& entry : at(list)) names.push_back(entry.at("name").get<std::string>());
    return names;
  }

  /// The proxy or group; an empty mapping when there is none.
  OrderedJson outbound(std::string_view name) const {
    for (const std::string_view list : {"proxies", "proxy-groups"}) {
      for (const OrderedJson& entry : at(list)) {
        if (entry.at("name") == name) return entry;
      }
    }
    return OrderedJson::object();
  }
  TextList members_of(std::string_view group) const {
    return outbound(group).value("proxies", TextList());
  }

  std::vector<StandardNode> nodes = {sample_node("HK"), sample_node("US")};
  GeneratorOptions options;
  GeneratorInputs inputs;
  ConfigDocument document;
};

}  // namespace nimbo
