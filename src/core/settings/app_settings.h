#pragma once

// The operator's application settings as plain data; docs/operators.md describes the document.
// A member's initial value is what a missing or unusable key gives, unless its comment differs.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings/interface_settings.h"
#include "core/settings/sub_configs.h"
#include "net/http.h"

namespace nimbo {

struct ApiUrl {
  std::string url;
  bool is_subscription = false;
};

struct ApiSettings {
  std::vector<ApiUrl> urls;
  std::vector<std::string> subscription_urls;
  std::string subscription_prefix;  ///< "/sub" in a document that names none.
  std::string key;                  ///< Of the panel's middleware. A secret.
  std::string path;                 ///< Of the panel's middleware.
};

enum class DelayTestMethodType { Http, Https, Ping };

/// "Http", "Https" or "Ping".
std::string_view to_string(DelayTestMethodType type);

/// The public connectivity check that delay tests ask unless the operator names another.
std::string default_delay_test_url();

struct DelayTestMethod {
  DelayTestMethodType type = DelayTestMethodType::Http;
  std::string test_url = default_delay_test_url();  ///< May be empty for `Ping` alone.
};

struct DelayTestConfig {
  bool enabled = true;
  bool auto_test = true;
  bool single_node_enabled = true;
  bool auto_switch = false;
  DelayTestMethod method;
  std::optional<uint32_t> delay_reduction_percent;  ///< 0 to 100.
};

struct OssDnsConfig {
  bool enabled = false;
  bool allow_user_custom_dns = false;
  bool proxy_dns_domestic_first = true;
  std::vector<std::string> nameservers;
  std::vector<std::string> proxy_server_nameservers;
  std::vector<std::string> app_bootstrap_dns;
};

struct CustomHeader {
  std::string key;
  std::string value;
  std::string scope;
};

/// Those of `headers` that go with a subscription request.
HttpHeaders subscription_headers(std::span<const CustomHeader> headers);

/// A subscription that the operator adds to the panel's.
struct ExtraSource {
  std::string url;
  std::string id;
  std::string name;
  bool enabled = true;
  bool required = false;
  std::vector<std::string> platforms;  ///< Lower case.
  std::string user_scope;
  std::vector<std::string> emails;
  std::vector<int64_t> plan_ids;
  std::string name_prefix;
  std::vector<CustomHeader> headers;
  std::vector<std::string> params;
  uint32_t max_nodes = 0;
};

struct ExtraSubscriptionsConfig {
  std::string conflict_strategy = "keepPrimary";  ///< Or "keepExtra".
  std::string user_scope = "all";
  bool enabled = false;
  bool dedupe = true;
  bool use_proxy_on_fetch = false;
  std::string name_prefix;
  uint32_t max_nodes_per_source = 0;
  std::vector<std::string> emails;
  std::vector<int64_t> plan_ids;
  std::vector<std::string> name_blocklist;  ///< Lower case.
  std::vector<ExtraSource> sources;
};

struct UserSubscriptionConfig {
  std::string default_strategy = "merge";  ///< Or "replaceAll".
  uint32_t max_count = 5;
  bool enabled = false;
};

struct PreProxySettings {
  bool enabled = false;
  bool forced = false;
  std::vector<std::string> nodes;  ///< JSON objects, unread: the pre-proxy judges them as a whole.
};

/// A rule list that the operator publishes.
struct ClashRulesUrl {
  std::string url;
  std::string name;
  std::string mode = "merge";     ///< Or "replace".
  std::string priority = "high";  ///< Or "low".

  bool operator==(const ClashRulesUrl&) const = default;
};

/// Default-constructed, it is the record that stands in when no document is usable.
struct AppSettings {
  ApiSettings api_settings;
  std::string panel_url;  ///< The first API address, preferring one that is no subscription.
  std::vector<std::string> api_subscription_urls;  ///< The API addresses that are subscriptions.
  std::string panel_type;                          ///< "ostrel" in a document that names none.
  std::vector<std::string> subscription_params;    ///< Each "name=value".
  std::string app_name;
  std::string custom_user_agent;
  std::string engine;
  std::optional<std::string> site_identifier;

  DelayTestConfig delay_test;
  std::optional<OssDnsConfig> dns;
  std::vector<CustomHeader> custom_headers;
  ExtraSubscriptionsConfig extra_subscriptions;
  UserSubscriptionConfig user_subscription;
  PreProxySettings pre_proxy;
  std::vector<ClashRulesUrl> clash_rules_urls;

  std::optional<CustomerServiceConfig> customer_service;
  FeaturesConfig features;
  TelegramConfig telegram;
  std::vector<SocialMediaItem> social_media;
  std::vector<OfficialWebsite> official_websites;
  std::vector<InviteUrl> invite_urls;
  NoticesConfig notices;
  I18nConfig i18n;

  QuickLinksConfig quick_links;
  std::optional<UpdateInfo> update_info;
  std::optional<CampusNetwork> campus_network;
  std::optional<SSPanelMetronSettings> sspanel_metron_config;
  /// The same section as JSON text, when it is an object: the panel layer reads it strictly.
  std::optional<std::string> sspanel_metron_raw;
};

}  // namespace nimbo
