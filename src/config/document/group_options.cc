#include "config/document/group_options.h"

#include "base/text.h"
#include "config/port_list.h"
#include "config/text_list.h"
#include "log/log.h"
#include "net/public_hosts.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_config::template_groups"};

constexpr std::string_view kStrategies[] = {"round-robin", "consistent-hashing", "sticky-sessions"};

struct Unit {
  std::string_view suffix;
  uint64_t scale;
};

// Counts in the unit of the first entry.
constexpr Unit kSecondUnits[] = {{"s", 1}, {"m", 60}, {"h", 3600}};
constexpr Unit kMillisecondUnits[] = {{"ms", 1}, {"s", 1000}, {"m", 60000}};
constexpr Unit kPlainCount[] = {{"", 1}};

bool is_whole(const Json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
}

std::optional<Json> whole_number(const Json& value, std::span<const Unit> units) {
  if (is_whole(value)) return value;
  const std::optional<std::string_view> text = as_text(value);
  if (!text) return std::nullopt;
  const std::string_view digits = trim(*text);
  if (const auto count = parse_digits<uint32_t>(digits)) return Json(*count);
  for (const auto& [suffix, scale] : units) {
    if (suffix.empty() || !digits.ends_with(suffix)) continue;
    const auto count = parse_digits<uint32_t>(digits.substr(0, digits.size() - suffix.size()));
    if (count && *count * scale <= UINT32_MAX) return Json(*count * scale);
  }
  return std::nullopt;
}

std::optional<Json> seconds(const Json& value) { return whole_number(value, kSecondUnits); }
std::optional<Json> milliseconds(const Json& value) {
  return whole_number(value, kMillisecondUnits);
}
std::optional<Json> count(const Json& value) { return whole_number(value, kPlainCount); }

std::optional<Json> flag(const Json& value) {
  if (value.is_boolean()) return value;
  const std::string text = to_ascii_lower(trim(as_text(value).value_or("")));
  if (text == "true" || text == "false") return Json(text == "true");
  return std::nullopt;
}

std::optional<Json> text(const Json& value) {
  return value.is_string() ? std::optional(value) : std::nullopt;
}

std::optional<Json> status_codes(const Json& value) {
  if (is_whole(value)) return value;
  const auto codes = as_text(value);
  return codes && is_port_list(*codes) ? std::optional(value) : std::nullopt;
}

std::optional<Json> strategy(const Json& value) {
  const auto name = as_text(value);
  return name && is_listed(kStrategies, *name) ? std::optional(value) : std::nullopt;
}

struct OptionKey {
  std::string_view name;
  std::optional<Json> (*read)(const Json& value);
};

constexpr OptionKey kOptionKeys[] = {{"url", text},
                                     {"interval", seconds},
                                     {"tolerance", milliseconds},
                                     {"lazy", flag},
                                     {"strategy", strategy},
                                     {"expected-status", status_codes},
                                     {"max-failed-times", count},
                                     {"hidden", flag},
                                     {"icon", text},
                                     {"disable-udp", flag},
                                     {"timeout", milliseconds}};

}  // namespace

OrderedJson template_group_options(const Json& source, std::string_view type,
                                   std::string_view group) {
  OrderedJson options = OrderedJson::object();
  if (type != "select") options = {{"lazy", true}, {"url", kHealthCheckUrl}, {"interval", 300}};
  for (const auto& [key, read] : kOptionKeys) {
    const Json& value = member(source, key);
    if (value.is_null()) continue;
    const std::optional<Json> loadable =
        key == "strategy" && type != "load-balance" ? std::optional(value) : read(value);
    if (!loadable) {
      LOG_WARN(kLog, "[TemplateGroups] 模板组选项 mihomo 无法加载，已丢弃 group={} key={} value={}",
               group, key, dump_json(value));
      continue;
    }
    if (*loadable != value) {
      LOG_WARN(kLog, "[TemplateGroups] 模板组选项已换算 group={} key={} from={} to={}", group, key,
               dump_json(value), dump_json(*loadable));
    }
    options[key] = *loadable;
  }
  return options;
}

}  // namespace nimbo
