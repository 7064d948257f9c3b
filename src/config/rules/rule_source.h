#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/yaml.h"
#include "config/rules/rule_action.h"

namespace nimbo {

// What one text source may bring. The daemon and a command or two share a router of 128 MB, and a
// source is read whole, so a body over a limit is refused before more of it is built. Large
// published lists hold about 100,000 rules in 3 MiB.
inline constexpr uint64_t kMaxRuleSourceBytes = 8 * kMiB;
/// Of a YAML or JSON document the values built, and of a list its rules.
inline constexpr size_t kMaxRuleSourceValues = 250'000;
inline constexpr size_t kMaxRuleSourceMembers = 4'096;  ///< Of any one mapping.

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
  bool over_limits = false;  ///< The body passes a limit above and was not read.
  YamlNode document;         ///< Read it through doc_rules_list.
};

/// Recognises a Clash configuration, a sing-box configuration, a `payload` list or a plain list.
/// The lines of a list become rules, with `action` where they name no policy. Never fails; a body
/// over a limit is a source of no rules that says so.
ClassifiedSource classify_remote_source(std::string_view body, RuleAction action);

/// The source as a Clash document: the whole of a configuration, or a list's "rules". Nothing
/// when this engine cannot use the source.
std::optional<YamlNode> doc_rules_list(const ClassifiedSource& source);

}  // namespace nimbo
