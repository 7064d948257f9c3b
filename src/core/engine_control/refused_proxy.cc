#include "core/engine_control/refused_proxy.h"

#include "base/text.h"
#include "base/yaml.h"
#include "config/text_list.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::engine"};
constexpr std::string_view kMarker = "proxy ";
// Where the engine's reason ends in its log line, in a JSON answer, or in a list of lines.
constexpr std::string_view kReasonEnds[] = {"\"", " ⏎ ", "\n"};

struct Named {
  size_t index;
  std::string_view reason;
};

// "proxy N: reason" at the start of the engine's message.
std::optional<Named> named_proxy(std::string_view refusal) {
  for (size_t at = refusal.find(kMarker); at != refusal.npos; at = refusal.find(kMarker, at + 1)) {
    if (at > 0 && refusal[at - 1] != ' ' && refusal[at - 1] != '"') continue;
    const std::string_view rest = refusal.substr(at + kMarker.size());
    const auto parts = split_once(rest, ": ");
    const auto index = parts ? parse_digits<size_t>(parts->first) : std::nullopt;
    if (!index) continue;
    std::string_view reason = parts->second;
    for (const std::string_view end : kReasonEnds) reason = reason.substr(0, reason.find(end));
    return Named{*index, trim(reason)};
  }
  return std::nullopt;
}

}  // namespace

bool names_a_proxy(std::string_view refusal) { return named_proxy(refusal).has_value(); }

std::optional<RefusedProxy> find_refused_proxy(std::string_view refusal, std::string_view config) {
  const std::optional<Named> named = named_proxy(refusal);
  if (!named) return std::nullopt;
  const TextResult<YamlNode> document = parse_yaml(config);
  if (!document) return std::nullopt;
  const auto proxies = (*document)["proxies"].items();
  if (named->index >= proxies.size()) return std::nullopt;
  const auto name = proxies[named->index]["name"].as_string();
  if (!name) return std::nullopt;
  return RefusedProxy{std::string(*name), std::string(named->reason)};
}

std::optional<RetryWithout> without_refused_node(std::string_view refusal, std::string_view config,
                                                 GeneratorOptions options,
                                                 const DocumentMaker& make) {
  const std::optional<RefusedProxy> refused = find_refused_proxy(refusal, config);
  if (!refused || is_listed(options.refused_nodes, refused->name)) return std::nullopt;
  options.refused_nodes.push_back(refused->name);
  // Only nodes are left out: what the engine named may have been the custom exit.
  std::optional<std::string> fewer = make(options);
  if (!fewer || *fewer == config) return std::nullopt;
  LOG_WARN(kLog, "[NimboCore] mihomo 拒绝加载节点，去掉后重试一次 node={} reason={}", refused->name,
           refused->reason);
  return RetryWithout{std::move(options), *std::move(fewer)};
}

}  // namespace nimbo
