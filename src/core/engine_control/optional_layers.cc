#include "core/engine_control/optional_layers.h"

#include <algorithm>
#include <initializer_list>

#include "base/format.h"
#include "base/text.h"
#include "log/log.h"

namespace nimbo {

struct OptionalLayer {
  bool LeftOutParts::*flag;
  std::string_view what;
  std::initializer_list<std::string_view> words;  ///< That a reason of this layer holds.
};

namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::engine"};

// In the order in which they go for a reason that holds the words of none.
const OptionalLayer kLayers[] = {
    {&LeftOutParts::dns_settings,
     "自定义 DNS 设置",
     {"DNS", "dns", "nameserver", "fake-ip", "invalid domain", "geosite"}},
    {&LeftOutParts::templates, "远程规则的策略组模板", {}},
    {&LeftOutParts::remote_rules,
     "远程规则与规则集",
     {"rule set", "rule-set", "RULE-SET", "provider", "behavior", "SAFE_PATHS"}},
    {&LeftOutParts::user_rules, "自定义规则与直连域名", {}},
    {&LeftOutParts::sniffer,
     "域名嗅探",
     {"sniffer", "error in skip-domain", "error in force-domain", "error in skip-src-address",
      "error in skip-dst-address", "invalid range"}},
    {&LeftOutParts::pre_proxy, "前置代理入站", {"listener"}},
};

/// The length of the longest of the layer's words that `text` holds; 0 for none.
size_t words_held(const OptionalLayer& layer, std::string_view text) {
  size_t longest = 0;
  for (const std::string_view word : layer.words)
    if (text.contains(word)) longest = std::max(longest, word.size());
  return longest;
}

/// "yaml: unmarshal errors:\n  line N: …" counts the lines of the document: the key at its top
/// level that holds line N, whose name says the layer.
std::string_view key_at_refused_line(std::string_view reason, std::string_view config) {
  const size_t at = reason.find("line ");
  if (at == std::string_view::npos) return {};
  const auto number = split_once(reason.substr(at + 5), ":");
  const std::optional<size_t> line = number ? parse_digits<size_t>(number->first) : std::nullopt;
  const std::vector<std::string_view> lines = split_lines(config);
  if (!line || *line == 0 || *line > lines.size()) return {};
  for (size_t n = *line; n-- > 0;) {
    const std::string_view text = lines[n];
    if (text.empty() || text[0] == ' ' || text[0] == '-' || text[0] == '#') continue;
    return text.substr(0, text.find(':'));
  }
  return {};
}

}  // namespace

Result<LeftOut, std::string> OptionalLayers::leave_out_next(std::string_view reason,
                                                            std::string_view config,
                                                            const std::string& shown,
                                                            LeftOutParts& left_out,
                                                            std::vector<LeftOut>& left) {
  const std::string_view key = key_at_refused_line(reason, config);
  if (last_ && reason == last_reason_) {
    left_out.*(last_->flag) = false;
    std::erase_if(left, [&](const LeftOut& gone) { return gone.what == last_->what; });
    LOG_INFO(kLog, "[NimboCore] 略去 {} 未改变引擎的理由，放回", last_->what);
  }
  last_ = nullptr;
  const std::string words = fmt::format("{}\n{}", reason, key);
  const OptionalLayer* chosen = nullptr;
  size_t chosen_held = 0;
  for (const OptionalLayer& layer : kLayers) {
    if (left_out.*layer.flag || tried_.contains(layer.what)) continue;
    const size_t held = words_held(layer, words);
    if (!chosen || held > chosen_held) {
      chosen = &layer;
      chosen_held = held;
    }
  }
  if (!chosen) return fail(std::string(reason));
  left_out.*(chosen->flag) = true;
  tried_.insert(chosen->what);
  last_ = chosen;
  last_reason_ = reason;
  return LeftOut{std::string(chosen->what), shown};
}

}  // namespace nimbo
