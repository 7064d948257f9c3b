#include <yaml.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/format.h"
#include "base/scope_exit.h"
#include "base/utf8.h"
#include "base/yaml.h"

namespace nimbo {
namespace {

constexpr size_t kMaxDepth = 128;

// A document's weight is about the memory it would take with every alias written out. Aliases share
// their values here, but a reader that walks or converts the tree meets each of them again.
constexpr size_t kWeightOfValue = 40;

constexpr std::string_view kTooLarge = "document too large";
constexpr std::string_view kTooManyMembers = "mapping with too many members";

std::string_view view_of(const yaml_char_t* text) {
  return text ? reinterpret_cast<const char*>(text) : "";
}

YamlNode scalar_of(const yaml_event_t& event) {
  const auto& scalar = event.data.scalar;
  std::string text(reinterpret_cast<const char*>(scalar.value), scalar.length);
  const std::string_view tag = view_of(scalar.tag);
  const bool is_typed = tag.empty() ? scalar.style == YAML_PLAIN_SCALAR_STYLE
                                    : tag == YAML_NULL_TAG || tag == YAML_BOOL_TAG ||
                                          tag == YAML_INT_TAG || tag == YAML_FLOAT_TAG;
  return is_typed ? YamlNode::plain(std::move(text)) : YamlNode::quoted(std::move(text));
}

/// Adds the members whose keys are still free. Each source is a mapping or a sequence of them.
void merge_into(std::vector<YamlMember>& members, std::span<const YamlNode> sources) {
  std::unordered_set<std::string> taken;
  for (const YamlMember& member : members) taken.insert(member.key);
  for (const YamlNode& source : sources) {
    for (const YamlNode& mapping : source.is_sequence() ? source.items() : std::span(&source, 1)) {
      for (const YamlMember& member : mapping.members()) {
        if (taken.insert(member.key).second) members.push_back(member);
      }
    }
  }
}

/// Builds the tree from libyaml's events, by recursive descent.
class TreeBuilder {
 public:
  using KeptKeys = std::optional<std::span<const std::string_view>>;

  TreeBuilder(yaml_parser_t& parser, const YamlLimits& limits) : parser_(parser), limits_(limits) {}
  TreeBuilder(const TreeBuilder&) = delete;
  ~TreeBuilder() { yaml_event_delete(&event_); }

  TextResult<YamlNode> read_document() {
    TRY(advance());  // To the start of the stream.
    TRY(advance());
    if (event_.type != YAML_DOCUMENT_START_EVENT) return YamlNode();
    TRY(advance());
    KeptKeys kept_keys;
    if (!limits_.kept_keys.empty()) kept_keys = limits_.kept_keys;
    return read_value(0, kept_keys);
  }

 private:
  struct Anchored {
    YamlNode node;
    size_t weight = 0;
    size_t height = 0;
  };

  /// Reads the value that starts at the current event, and moves past it. Of a mapping, only the
  /// members named in `kept_keys` are built, when it is given.
  TextResult<YamlNode> read_value(size_t depth, KeptKeys kept_keys = std::nullopt) {
    if (event_.type == YAML_ALIAS_EVENT) return read_alias(depth);
    const std::string anchor(current_anchor());
    const size_t weight_before = weight_;
    const size_t deepest_before = std::exchange(deepest_, depth);
    const bool is_scalar = event_.type == YAML_SCALAR_EVENT;
    TRY(charge(kWeightOfValue + (is_scalar ? event_.data.scalar.length : 0), depth));

    auto node = is_scalar                                  ? scalar_of(event_)
                : event_.type == YAML_SEQUENCE_START_EVENT ? read_sequence(depth)
                                                           : read_mapping(depth, kept_keys);
    if (!node) return node;
    if (!anchor.empty()) anchors_[anchor] = {*node, weight_ - weight_before, deepest_ - depth};
    deepest_ = std::max(deepest_, deepest_before);
    TRY(advance());
    return node;
  }

  TextResult<YamlNode> read_alias(size_t depth) {
    const Anchored& anchored = *TRY(find_anchor());
    TRY(charge(anchored.weight, depth + anchored.height));
    TRY(advance());
    return anchored.node;
  }

  TextResult<const Anchored*> find_anchor() const {
    const auto found = anchors_.find(std::string(view_of(event_.data.alias.anchor)));
    if (found == anchors_.end()) return fault("unknown anchor", event_.start_mark);
    return &found->second;
  }

  /// Moves past the value that starts at the current event, building only what is anchored.
  TextResult<void> skip_value(size_t depth) {
    if (depth > kMaxDepth) return fault("nested too deeply", event_.start_mark);
    if (event_.type == YAML_ALIAS_EVENT) {
      TRY(find_anchor());
      return advance();
    }
    if (!current_anchor().empty()) {
      TRY(read_value(depth));
      return {};
    }
    if (event_.type == YAML_SCALAR_EVENT) return advance();
    TRY(advance());
    while (event_.type != YAML_SEQUENCE_END_EVENT && event_.type != YAML_MAPPING_END_EVENT) {
      TRY(skip_value(depth + 1));
    }
    return advance();
  }

  TextResult<YamlNode> read_sequence(size_t depth) {
    std::vector<YamlNode> items;
    TRY(advance());
    while (event_.type != YAML_SEQUENCE_END_EVENT) {
      YamlNode item = TRY(read_value(depth + 1));
      items.push_back(std::move(item));
    }
    return YamlNode::sequence(std::move(items));
  }

  TextResult<YamlNode> read_mapping(size_t depth, KeptKeys kept_keys) {
    std::vector<YamlMember> members;
    std::vector<YamlNode> merged;
    TRY(advance());
    while (event_.type != YAML_MAPPING_END_EVENT) {
      const bool is_plain = event_.type == YAML_SCALAR_EVENT && event_.data.scalar.plain_implicit;
      const YamlNode key = TRY(read_value(depth + 1));
      const bool is_merge = is_plain && key.text() == "<<";
      if (kept_keys && !is_merge && std::ranges::find(*kept_keys, key.text()) == kept_keys->end()) {
        TRY(skip_value(depth + 1));
        continue;
      }
      YamlNode value = TRY(read_value(depth + 1));
      if (is_merge) {
        merged.push_back(std::move(value));
      } else if (const auto name = key.text()) {  // No look-up could name any other key.
        members.push_back({std::string(*name), std::move(value)});
        TRY(check_members(members));
      }
    }
    if (!merged.empty()) merge_into(members, merged);
    TRY(check_members(members));
    return YamlNode::mapping(std::move(members));
  }

  TextResult<void> check_members(const std::vector<YamlMember>& members) const {
    if (members.size() <= limits_.max_mapping_members) return {};
    return fault(kTooManyMembers, event_.start_mark);
  }

  std::string_view current_anchor() const {
    if (event_.type == YAML_SCALAR_EVENT) return view_of(event_.data.scalar.anchor);
    return view_of(event_.type == YAML_SEQUENCE_START_EVENT ? event_.data.sequence_start.anchor
                                                            : event_.data.mapping_start.anchor);
  }

  TextResult<void> charge(size_t weight, size_t depth) {
    weight_ += weight;
    deepest_ = std::max(deepest_, depth);
    if (depth > kMaxDepth) return fault("nested too deeply", event_.start_mark);
    if (weight_ > limits_.max_weight) return fault(kTooLarge, event_.start_mark);
    return {};
  }

  TextResult<void> advance() {
    yaml_event_delete(&event_);
    if (yaml_parser_parse(&parser_, &event_)) return {};
    if (parser_.error == YAML_READER_ERROR) {
      return fail(fmt::format("{} at byte {}", parser_.problem, parser_.problem_offset));
    }
    return fault(parser_.problem ? parser_.problem : "out of memory", parser_.problem_mark);
  }

  static std::unexpected<std::string> fault(std::string_view what, const yaml_mark_t& where) {
    return fail(fmt::format("{} at line {} column {}", what, where.line + 1, where.column + 1));
  }

  yaml_parser_t& parser_;
  const YamlLimits& limits_;
  yaml_event_t event_{};
  std::unordered_map<std::string, Anchored> anchors_;
  size_t weight_ = 0;
  size_t deepest_ = 0;  ///< The greatest depth reached within the value being read.
};

}  // namespace

TextResult<YamlNode> parse_yaml(std::string_view text, const YamlLimits& limits) {
  text = strip_bom(text);
  if (text.empty()) return YamlNode();
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return fail("out of memory");
  const ScopeExit release([&] { yaml_parser_delete(&parser); });
  yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  return TreeBuilder(parser, limits).read_document();
}

bool is_over_yaml_limits(std::string_view error) {
  return error.starts_with(kTooLarge) || error.starts_with(kTooManyMembers);
}

}  // namespace nimbo
