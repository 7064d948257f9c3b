#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/yaml.h"
#include "config/rules/rule_action.h"

namespace nimbo {

enum class RemoteSourceFormat { ClashConfig, RulePayload, PlainList, MrsRuleSet, Unknown };

/// The stored text: "clashConfig", "rulePayload", "plainList", "mrsRuleSet" or "unknown".
std::string_view source_format_name(RemoteSourceFormat format);

/// The dialect that a source's rules are written in.
enum class RuleSourceEngine { Clash, SingBox, Agnostic, Unknown };

/// The stored text: "clash", "singbox", "agnostic" or "unknown".
std::string_view source_engine_name(RuleSourceEngine engine);

/// What the text of a remote rule source turned out to be.
struct ClassifiedSource {
  RemoteSourceFormat format = RemoteSourceFormat::Unknown;
  RuleSourceEngine engine = RuleSourceEngine::Unknown;
  std::vector<std::string> top_keys;
  uint32_t rules_in_doc = 0;    ///< 0 for a source that this engine cannot use.
  bool carries_policy = false;  ///< Some rule names a policy of its own.
  bool took_action = false;     ///< Some rule had none and was given the source's action.
  bool requires_asn = false;
  YamlNode document;  ///< Read it through doc_rules_list.
};

/// Recognises a Clash configuration, a sing-box configuration, a `payload` list or a plain list.
/// The lines of a list become rules, with `action` where they name no policy. Never fails.
ClassifiedSource classify_remote_source(std::string_view body, RuleAction action);

/// The source as a Clash document: the whole of a configuration, or a list's "rules". Nothing
/// when this engine cannot use the source.
std::optional<YamlNode> doc_rules_list(const ClassifiedSource& source);

}  // namespace nimbo
