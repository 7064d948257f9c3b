#include "core/groups/group_members.h"

#include <algorithm>

#include "base/json.h"
#include "base/text.h"
#include "config/rules/group_labels.h"
#include "engine/controller.h"
#include "log/errors.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::proxy_groups"};

constexpr std::string_view kSelectorTypes[] = {"selector", "select"};
constexpr std::string_view kAutomaticTypes[] = {
    "url-test", "urltest", "fallback", "load-balance", "loadbalance", "relay", "smart"};
constexpr std::string_view kBuiltinPolicies[] = {"GLOBAL",      "DIRECT",    "REJECT",
                                                 "REJECT-DROP", "PASS",      "PASS-RULE",
                                                 "COMPATIBLE",  "PROXY-UDP", "CUSTOM-EXIT"};
constexpr std::string_view kOwnOutbounds[] = {"CUSTOM-EXIT-NODE", "CUSTOM-EXIT-NODE-2",
                                              "custom-exit-2", "preproxy-in"};

bool is_among(std::string_view name, std::span<const std::string_view> names) {
  return std::ranges::any_of(
      names, [&](std::string_view known) { return equals_ignore_ascii_case(name, known); });
}

bool can_be_main_group(std::string_view name, const Json& proxy) {
  return !is_builtin_policy_name(name) && is_among(text_at(proxy, "type"), kSelectorTypes);
}

bool holds_a_node(const Json& group, const Json& proxies) {
  return std::ranges::any_of(elements(member(group, "all")), [&](const Json& entry) {
    const std::optional<std::string_view> name = as_text(entry);
    return name && !is_builtin_policy_name(*name) &&
           !is_group_type(text_at(member(proxies, *name), "type"));
  });
}

}  // namespace

bool is_group_type(std::string_view type) {
  return is_among(type, kSelectorTypes) || is_among(type, kAutomaticTypes);
}

bool is_builtin_policy_name(std::string_view name) { return is_among(name, kBuiltinPolicies); }

bool is_special_group_member(std::string_view name) {
  return is_builtin_policy_name(name) || is_among(name, kOwnOutbounds) ||
         name.starts_with("PreProxy-");
}

bool is_hidden_group_member(std::string_view name) {
  return !equals_ignore_ascii_case(name, "DIRECT") && is_special_group_member(name);
}

std::optional<std::string> first_real_group_member(std::span<const std::string> members) {
  const auto real = std::ranges::find_if_not(members, is_special_group_member);
  return real == members.end() ? std::nullopt : std::optional(*real);
}

std::vector<std::string> group_member_names(const Json& group) {
  std::vector<std::string> names;
  for (const Json& entry : elements(member(group, "all"))) {
    if (const std::optional<std::string_view> name = as_text(entry)) names.emplace_back(*name);
  }
  return names;
}

std::optional<uint32_t> last_history_delay(const Json& proxy) {
  const Json::array_t& history = elements(member(proxy, "history"));
  if (history.empty()) return std::nullopt;
  const std::optional<uint32_t> delay = as_integer<uint32_t>(member(history.back(), "delay"));
  return delay == 0u ? std::nullopt : delay;
}

std::optional<std::string> find_main_group(const Json& snapshot) {
  const Json& proxies = member(snapshot, "proxies");
  for (const std::string_view alias : kMainGroupAliases) {
    if (can_be_main_group(alias, member(proxies, alias))) return std::string(alias);
  }
  std::optional<std::string> first_selector;
  for (const auto& [name, proxy] : members(proxies)) {
    if (!can_be_main_group(name, proxy)) continue;
    if (holds_a_node(proxy, proxies)) return name;
    if (!first_selector) first_selector = name;
  }
  return first_selector;
}

std::optional<Json> fetch_proxies_snapshot(uint16_t port, Millis timeout, std::stop_token stop) {
  return controller_get_json(port, "/proxies", timeout, std::move(stop));
}

std::optional<Json> fetch_proxies_snapshot(uint16_t port, ProgressBound bound,
                                           const ProgressSource& progress, std::stop_token stop) {
  return controller_get_json(port, "/proxies", bound, progress, std::move(stop));
}

std::optional<Json> fetch_groups_snapshot(uint16_t port, ProgressBound bound,
                                          const ProgressSource& progress, std::stop_token stop) {
  const std::optional<Json> answer =
      controller_get_json(port, "/group", bound, progress, std::move(stop));
  const Json& groups = answer ? member(*answer, "proxies") : Json::object();
  if (!groups.is_array()) return std::nullopt;
  Json by_name = Json::object();
  for (const Json& group : elements(groups)) {
    if (const std::optional<std::string_view> name = as_text(member(group, "name")))
      by_name[std::string(*name)] = group;
  }
  return Json{{"proxies", std::move(by_name)}};
}

Result<void> select_node_in_group(uint16_t port, std::string_view group, std::string_view name) {
  const std::string path = controller_proxy_path(group);
  const HttpResult answer = controller_request(
      port,
      {.method = "PUT", .path = path, .body = dump_json(Json{{"name", name}}), .timeout = 5s});
  if (!answer) {
    return fail(
        internal_error("engine_api_request_failed",
                       fmt::format("PUT {}: {}", controller_url(port, path), answer.error().text)));
  }
  if (answer->is_success()) return {};
  LOG_WARN(kLog, "[ProxyGroup] clash select 非 2xx status={} txt={}", answer->status,
           controller_body_head(*answer));
  return fail(core_error_with_params("net_http_status", {std::to_string(answer->status)}));
}

}  // namespace nimbo
