#include "subscription/plugin.h"

#include <algorithm>

#include "subscription/fields.h"

namespace nimbo {
namespace {

/// Options that are texts even when they spell a number.
constexpr std::string_view kTextOptions[] = {"host", "mode", "password", "path", "version-hint"};

constexpr TextPair kEngineSpellings[] = {
    {"obfs-local", "obfs"}, {"simple-obfs", "obfs"}, {"shadowtls", "shadow-tls"}};
constexpr TextPair kEngineOptionSpellings[] = {
    {"obfs", "mode"}, {"obfs-host", "host"}, {"passwd", "password"}};

std::string_view respell(std::string_view word, std::span<const TextPair> spellings) {
  const auto found = std::ranges::find(spellings, word, &TextPair::first);
  return found == spellings.end() ? word : found->second;
}

/// Takes the text up to the first of `stops` that no backslash escapes.
std::string take_until(std::string_view& text, std::string_view stops) {
  std::string taken;
  while (!text.empty() && !stops.contains(text.front())) {
    if (text.front() == '\\' && text.size() > 1) text.remove_prefix(1);
    taken += text.front();
    text.remove_prefix(1);
  }
  return taken;
}

YamlMember engine_option(std::string_view key, std::string value) {
  if (key == "v3") return {"version", YamlNode::plain("3")};
  // SIP003 counts the streams, where the engine has a switch.
  if (key == "mux" || key == "tls") value = value == "0" || value == "false" ? "false" : "true";
  key = respell(key, kEngineOptionSpellings);
  return {std::string(key), YamlNode::plain(std::move(value))};
}

}  // namespace

void set_engine_plugin(NodeDraft& draft, std::string_view name, const YamlNode& options) {
  if (name.empty()) return;
  draft.extra["plugin"] = respell(name, kEngineSpellings);
  Json& converted = draft.extra["plugin-opts"] = Json::object();
  for (const auto& [key, value] : options.members()) {
    const bool is_text = value.text() && std::ranges::count(kTextOptions, key) > 0;
    if (!value.is_null()) converted[key] = is_text ? Json(*value.text()) : yaml_to_json(value);
  }
}

void set_sip003_plugin(NodeDraft& draft, std::string_view name, std::string_view options) {
  std::vector<YamlMember> converted;
  if (name == "v2ray-plugin") converted.push_back({"mode", YamlNode::plain("websocket")});
  for (; !options.empty(); options = trim_start(options, ";")) {
    const std::string key = take_until(options, "=;");
    const auto rest = strip_prefix(options, "=");
    std::string value = rest ? take_until(options = *rest, ";") : "true";
    if (!is_blank(key)) converted.push_back(engine_option(trim(key), std::move(value)));
  }
  set_engine_plugin(draft, name, YamlNode::mapping(std::move(converted)));
}

}  // namespace nimbo
