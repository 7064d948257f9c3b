#include "core/settings/settings_parser.h"

#include <algorithm>
#include <ranges>

#include "base/debug_form.h"
#include "base/redact.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/settings/interface_readers.h"
#include "core/settings/lenient_json.h"
#include "core/settings/sub_config_readers.h"
#include "log/log.h"
#include "resilience/settings_limits.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::app_settings"};

std::string trimmed_text_at(const Json& object, std::string_view key) {
  return std::string(trim(text_at(object, key)));
}

/// Sets `choice` to `other` when `text` is that word in any letter case.
void choose_if_named(std::string& choice, std::string_view other, std::string_view text) {
  if (equals_ignore_ascii_case(text, other)) choice = other;
}

void lower_case_each(std::vector<std::string>& texts) {
  for (std::string& text : texts) text = to_lower(text);
}

ApiUrl read_api_url(const Json& object) {
  ApiUrl entry;
  read_lenient_fields(object, {{"url", entry.url}, {"isSubscription", entry.is_subscription}});
  return entry;
}

void read_api_settings(const Json& object, AppSettings& settings) {
  ApiSettings& api = settings.api_settings;
  api.urls = read_objects(member(object, "urls"), read_api_url, "url");
  api.subscription_prefix = nonempty_text_at(object, "subscriptionPrefix", "/sub");
  read_lenient_fields(
      object, {{"subscriptionUrls", api.subscription_urls}, {"key", api.key}, {"path", api.path}});

  for (const ApiUrl& entry : api.urls) {
    if (entry.is_subscription) {
      settings.api_subscription_urls.push_back(entry.url);
    } else if (settings.panel_url.empty()) {
      settings.panel_url = entry.url;
    }
  }
  if (settings.panel_url.empty() && !api.urls.empty()) settings.panel_url = api.urls.front().url;
}

DelayTestMethod read_delay_test_method(const Json& object) {
  using enum DelayTestMethodType;
  const std::string name = to_ascii_lower(text_at(object, "type"));
  const DelayTestMethodType type = name == "https" ? Https : name == "ping" ? Ping : Http;
  const std::string url = trimmed_text_at(object, "testUrl");
  if (url.empty() && type != Ping) return {.type = type};

  if (type == Https && starts_with_ignore_ascii_case(url, "http://")) {
    LOG_WARN(kLog, "[DelayTest] ⚠ type=https 但 testUrl 是 http URL: {} (原样使用)",
             redact_url(url));
  } else if (type == Http && starts_with_ignore_ascii_case(url, "https://")) {
    LOG_WARN(kLog, "[DelayTest] ⚠ type=http 但 testUrl 是 https URL: {} (原样使用)",
             redact_url(url));
  }
  return {type, url};
}

DelayTestConfig read_delay_test(const Json& object) {
  DelayTestConfig test;
  read_lenient_fields(object, {
                                  {"enabled", test.enabled},
                                  {"autoTest", test.auto_test},
                                  {"singleNodeEnabled", test.single_node_enabled},
                                  {"autoSwitch", test.auto_switch},
                              });
  test.method = read_delay_test_method(member(object, "method"));
  test.delay_reduction_percent = clamped_integer(member(object, "delayReductionPercent"), 0, 100);
  return test;
}

std::vector<std::string> read_subscription_params(const Json& value) {
  std::vector<std::string> params = json_string_list(value);
  for (const std::string_view piece : split(as_text(value).value_or(""), '&')) {
    params.emplace_back(trim(piece));
  }
  std::erase_if(params, [](const std::string& param) { return !param.contains('='); });
  return params;
}

std::optional<OssDnsConfig> read_dns(const Json& object) {
  OssDnsConfig dns;
  read_lenient_fields(object, {
                                  {"enabled", dns.enabled},
                                  {"allowUserCustomDns", dns.allow_user_custom_dns},
                                  {"proxyDnsDomesticFirst", dns.proxy_dns_domestic_first},
                                  {"nameservers", dns.nameservers},
                                  {"proxyServerNameservers", dns.proxy_server_nameservers},
                                  {"appBootstrapDns", dns.app_bootstrap_dns},
                              });
  bool says_anything = dns.enabled || dns.allow_user_custom_dns;
  for (auto* servers : {&dns.nameservers, &dns.proxy_server_nameservers, &dns.app_bootstrap_dns}) {
    std::erase(*servers, "");
    says_anything |= !servers->empty();
  }
  if (!says_anything) return std::nullopt;
  return dns;
}

CustomHeader read_custom_header(const Json& object) {
  return {text_at(object, "key"), text_at(object, "value"),
          nonempty_text_at(object, "scope", "all")};
}

ExtraSource read_extra_source(const Json& object) {
  ExtraSource source;
  read_lenient_fields(object, {
                                  {"url", source.url},
                                  {"id", source.id},
                                  {"name", source.name},
                                  {"enabled", source.enabled},
                                  {"required", source.required},
                                  {"platforms", source.platforms},
                                  {"userScope", source.user_scope},
                                  {"emails", source.emails},
                                  {"planIds", source.plan_ids},
                                  {"namePrefix", source.name_prefix},
                                  {"params", source.params},
                                  {"maxNodes", source.max_nodes},
                              });
  lower_case_each(source.platforms);
  for (const auto& [name, value] : members(member(object, "headers"))) {
    if (const auto text = as_text(value); text && !is_blank(name)) {
      source.headers.push_back({name, std::string(*text), "subscription"});
    }
  }
  return source;
}

ExtraSubscriptionsConfig read_extra_subscriptions(const Json& object) {
  ExtraSubscriptionsConfig extra;
  read_lenient_fields(object, {
                                  {"enabled", extra.enabled},
                                  {"dedupe", extra.dedupe},
                                  {"useProxyOnFetch", extra.use_proxy_on_fetch},
                                  {"namePrefix", extra.name_prefix},
                                  {"maxNodesPerSource", extra.max_nodes_per_source},
                                  {"emails", extra.emails},
                                  {"planIds", extra.plan_ids},
                                  {"nameBlocklist", extra.name_blocklist},
                              });
  lower_case_each(extra.name_blocklist);
  choose_if_named(extra.conflict_strategy, "keepExtra", text_at(object, "conflictStrategy"));
  if (const std::string scope = text_at(object, "userScope"); !is_blank(scope)) {
    extra.user_scope = scope;
  }
  extra.sources = read_objects(member(object, "sources"), read_extra_source, "url");
  return extra;
}

UserSubscriptionConfig read_user_subscription(const Json& object) {
  UserSubscriptionConfig user;
  read_lenient_fields(object, {{"enabled", user.enabled}});
  choose_if_named(user.default_strategy, "replaceAll", text_at(object, "defaultStrategy"));
  if (const auto count = as_integer<uint64_t>(member(object, "maxCount"))) {
    user.max_count = static_cast<uint32_t>(*count);
  }
  return user;
}

bool is_truthy(const Json& value) {
  if (const auto text = as_text(value)) {
    return text == "1" || equals_ignore_ascii_case(*text, "true");
  }
  return as_bool(value).value_or(as_integer<uint64_t>(value).value_or(0) > 0);
}

PreProxySettings read_pre_proxy(const Json& object) {
  return {
      .enabled = is_truthy(member(object, "enabled")),
      .forced = is_truthy(member(object, "forced")),
      .nodes =
          read_objects(member(object, "nodes"), [](const Json& node) { return dump_json(node); }),
  };
}

ClashRulesUrl read_clash_rules_url(const Json& object) {
  ClashRulesUrl rules{.url = text_at(object, "url"), .name = text_at(object, "name")};
  choose_if_named(rules.mode, "replace", trimmed_text_at(object, "mode"));
  choose_if_named(rules.priority, "low", trimmed_text_at(object, "priority"));
  return rules;
}

void read_sub_configs(const Json& document, AppSettings& settings) {
  settings.quick_links = read_quick_links(member(document, "quickLinks"));
  settings.update_info = read_update_info(member(document, "updateInfo"));
  settings.campus_network = read_campus_network(member(document, "campusNetwork"));

  const Json& sspanel = member(document, "sspanelMetronConfig");
  settings.sspanel_metron_config = read_sspanel_metron_settings(sspanel);
  if (sspanel.is_object()) settings.sspanel_metron_raw = dump_json(sspanel);
}

AppSettings read_document(const Json& document) {
  AppSettings settings{
      .panel_type = text_at(document, "panelType", "ostrel"),
      .subscription_params = read_subscription_params(member(document, "subscriptionParams")),
      .app_name = text_at(document, "appName"),
      .custom_user_agent = text_at(document, "customUserAgent"),
      .engine = to_ascii_lower(trimmed_text_at(document, "engine")),
      .delay_test = read_delay_test(member(document, "delayTest")),
      .dns = read_dns(member(document, "dns")),
      .custom_headers = read_objects(member(document, "customHeaders"), read_custom_header, "key"),
      .extra_subscriptions = read_extra_subscriptions(member(document, "extraSubscriptions")),
      .user_subscription = read_user_subscription(member(document, "userSubscription")),
      .pre_proxy = read_pre_proxy(member(document, "preProxy")),
      .clash_rules_urls = read_objects(member_or_older(document, "clashRulesUrls", "clashRulesUrl"),
                                       read_clash_rules_url, "url"),
  };
  if (const std::string site = trimmed_text_at(document, "siteIdentifier"); !site.empty()) {
    settings.site_identifier = site;
  }
  read_api_settings(member(document, "apiSettings"), settings);
  read_interface_settings(document, settings);
  read_sub_configs(document, settings);
  return settings;
}

std::optional<std::vector<std::string>> first_keys(const Json& document) {
  if (!document.is_object()) return std::nullopt;
  std::vector<std::string> keys;
  for (const auto& entry : members(document) | std::views::take(20)) keys.push_back(entry.first);
  return keys;
}

bool passes_gate(const Json& document) {
  if (document.is_null() || (document.is_object() && document.empty())) {
    LOG_INFO(kLog, "[AppSettings] parse_app_settings: 空对象 seed,返回 default");
  } else if (!document.contains("apiSettings")) {
    LOG_WARN(kLog, "[AppSettings] parse_app_settings: 缺 apiSettings 字段 keys={}",
             debug_form(first_keys(document)));
  } else if (!member(member(document, "apiSettings"), "urls").is_array()) {
    LOG_WARN(kLog,
             "[AppSettings] parse_app_settings: apiSettings.urls 缺失或非数组 走 bundled 兜底");
  } else {
    return true;
  }
  return false;
}

}  // namespace

std::optional<AppSettings> parse_app_settings(std::string_view document) {
  if (is_blank(document)) {
    LOG_INFO(kLog, "[AppSettings] parse_app_settings: 空字符串 seed,返回 default");
    return std::nullopt;
  }
  const JsonResult<Json> json = parse_settings_json(trim(document));
  if (!json) {
    LOG_WARN(kLog, "[AppSettings] parse_app_settings: 顶层 JSON 解析失败 err={} head={}",
             json.error(), log_preview(document, 200));
    return std::nullopt;
  }
  if (!passes_gate(*json)) return std::nullopt;
  return read_document(*json);
}

std::string log_preview(std::string_view text, size_t limit) {
  constexpr std::string_view kMiddlewareKey[] = {"key"};
  const std::string redacted =
      redact_text(redact_key_values(text, kMiddlewareKey), redact_url_path);
  if (redacted.size() <= limit) return redacted;
  const std::string_view head = truncate_at_char_boundary(redacted, limit);
  return fmt::format("{}...<+{}b>", head, redacted.size() - head.size());
}

}  // namespace nimbo
