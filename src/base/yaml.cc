#include "base/yaml.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "base/json.h"
#include "base/text.h"

namespace nimbo {
namespace {

bool spells_null(std::string_view text) {
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

/// Keeps from the number parsers what they would take but YAML does not: "inf", "nan" and "007".
bool may_spell_number(std::string_view text) {
  if (text.starts_with('-') || text.starts_with('+')) text.remove_prefix(1);
  if (text.size() > 1 && text[0] == '0' && is_ascii_digit(text[1])) return false;
  return !text.empty() && (is_ascii_digit(text[0]) || text[0] == '.');
}

template <typename AnyJson>
AnyJson to_any_json(const YamlNode& node) {
  if (node.is_sequence()) {
    AnyJson array = AnyJson::array();
    for (const YamlNode& item : node.items()) array.push_back(to_any_json<AnyJson>(item));
    return array;
  }
  if (node.is_mapping()) {
    // Built in one go: adding to an ordered object searches it, and the keys are unique already.
    std::vector<std::pair<std::string, AnyJson>> pairs;
    pairs.reserve(node.members().size());
    for (const auto& [key, value] : node.members()) {
      pairs.emplace_back(key, to_any_json<AnyJson>(value));
    }
    return typename AnyJson::object_t(std::move_iterator(pairs.begin()),
                                      std::move_iterator(pairs.end()));
  }
  if (const auto truth = node.as_bool()) return *truth;
  if (const auto integer = node.as_integer()) return *integer;
  if (const auto number = node.as_number()) return *number;
  if (const auto text = node.text()) return *text;
  return nullptr;
}

/// Of members with one key, the last value stays, in the place of the first.
std::vector<YamlMember> keyed_once(std::vector<YamlMember> members) {
  // A node's few keys are compared in place: an index of them costs more than that.
  constexpr size_t kCompared = 16;
  if (members.size() <= kCompared) {
    auto kept = members.begin();  // Those before it have keys of their own.
    for (YamlMember& member : members) {
      const auto first = std::ranges::find(members.begin(), kept, member.key, &YamlMember::key);
      if (first != kept) {
        first->value = std::move(member.value);
        continue;
      }
      if (&*kept != &member) *kept = std::move(member);
      ++kept;
    }
    members.erase(kept, members.end());
    return members;
  }
  std::vector<YamlMember> unique;
  unique.reserve(members.size());  // So that the views below stay valid.
  std::unordered_map<std::string_view, YamlNode*> values(members.size());
  for (YamlMember& member : members) {
    YamlMember& added = unique.emplace_back(std::move(member));
    const auto [known, is_new] = values.emplace(added.key, &added.value);
    if (is_new) continue;
    *known->second = std::move(added.value);
    unique.pop_back();
  }
  return unique;
}

}  // namespace

YamlNode YamlNode::plain(std::string text) {
  YamlNode node;
  if (!spells_null(text)) node.value_ = Plain{std::move(text)};
  return node;
}

YamlNode YamlNode::quoted(std::string text) {
  YamlNode node;
  node.value_ = std::move(text);
  return node;
}

YamlNode YamlNode::sequence(std::vector<YamlNode> items) {
  YamlNode node;
  node.value_ = std::make_shared<const std::vector<YamlNode>>(std::move(items));
  return node;
}

YamlNode YamlNode::mapping(std::vector<YamlMember> members) {
  YamlNode node;
  node.value_ = std::make_shared<const std::vector<YamlMember>>(keyed_once(std::move(members)));
  return node;
}

bool YamlNode::is_null() const { return std::holds_alternative<std::monostate>(value_); }
bool YamlNode::is_sequence() const { return std::holds_alternative<Items>(value_); }
bool YamlNode::is_mapping() const { return std::holds_alternative<Members>(value_); }

std::span<const YamlNode> YamlNode::items() const {
  if (const auto* items = std::get_if<Items>(&value_)) return **items;
  return {};
}

std::span<const YamlMember> YamlNode::members() const {
  if (const auto* members = std::get_if<Members>(&value_)) return **members;
  return {};
}

const YamlNode& YamlNode::operator[](std::string_view key) const {
  static const YamlNode kNull;
  const auto all = members();
  const auto found = std::ranges::find(all, key, &YamlMember::key);
  return found == all.end() ? kNull : found->value;
}

std::optional<std::string_view> YamlNode::text() const {
  if (const auto* scalar = std::get_if<Plain>(&value_)) return scalar->text;
  if (const auto* scalar = std::get_if<std::string>(&value_)) return *scalar;
  return std::nullopt;
}

std::optional<std::string_view> YamlNode::as_string() const {
  return as_bool() || as_number() ? std::nullopt : text();
}

std::optional<bool> YamlNode::as_bool() const {
  const auto* scalar = std::get_if<Plain>(&value_);
  if (!scalar) return std::nullopt;
  const std::string_view text = scalar->text;
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  return std::nullopt;
}

std::optional<int64_t> YamlNode::as_integer() const {
  const auto* scalar = std::get_if<Plain>(&value_);
  if (!scalar || !may_spell_number(scalar->text)) return std::nullopt;
  return parse_integer<int64_t>(scalar->text);
}

std::optional<double> YamlNode::as_number() const {
  const auto* scalar = std::get_if<Plain>(&value_);
  if (!scalar || !may_spell_number(scalar->text)) return std::nullopt;
  const auto number = parse_double(scalar->text);
  return number && std::isfinite(*number) ? number : std::nullopt;
}

Json yaml_to_json(const YamlNode& node) { return to_any_json<Json>(node); }
OrderedJson yaml_to_ordered_json(const YamlNode& node) { return to_any_json<OrderedJson>(node); }

YamlNode yaml_from_json(const Json& value) {
  if (value.is_array()) {
    std::vector<YamlNode> items;
    items.reserve(value.size());
    for (const Json& element : value) items.push_back(yaml_from_json(element));
    return YamlNode::sequence(std::move(items));
  }
  if (value.is_object()) {
    std::vector<YamlMember> converted;
    converted.reserve(value.size());
    for (const auto& [key, child] : members(value)) {
      converted.push_back({key, yaml_from_json(child)});
    }
    return YamlNode::mapping(std::move(converted));
  }
  if (const auto text = as_text(value)) return YamlNode::quoted(std::string(*text));
  return YamlNode::plain(dump_json(value));
}

}  // namespace nimbo
