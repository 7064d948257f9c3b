#pragma once

// The sections of the settings that only tell a user interface what to offer.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nimbo {

struct ChatwootConfig {
  std::string base_url;
  std::string mode;
  std::optional<std::string> inbox_identifier;
  std::optional<std::string> website_token;
  std::vector<std::string> custom_attributes;
};

struct CrispConfig {
  std::string website_id;
};

struct CustomServiceLink {
  std::string value;
  std::string kind = "url";  ///< Or "html".
};

struct CustomerServiceConfig {
  std::string provider;
  std::string display_mode;
  bool show_login_entry = false;
  std::optional<ChatwootConfig> chatwoot;
  std::optional<CrispConfig> crisp;
  std::optional<CustomServiceLink> custom;
};

struct ResetTrafficConfig {
  std::string mode = "threshold";  ///< Or "hidden" or "always".
  uint32_t threshold = 80;         ///< Percent used, 1 to 100.
};

struct ShopConfig {
  bool enable = true;
  bool surplus_enable = false;
  bool show_period_category = true;
  std::vector<std::string> priority_keywords;
  std::string periodic_tip;
  std::string onetime_tip;
  ResetTrafficConfig reset_traffic;
};

struct FeaturesConfig {
  bool coupon = true;
  bool giftcard = true;
  bool commission_transfer = false;
  bool coupon_fetch = true;
  bool checkin = true;
  bool lucky_checkin = true;
  bool new_period = true;
  bool auto_renewal = true;
  bool delete_account = true;
  bool ticket = true;
  bool invite = true;
  bool traffic_detail = true;
  bool change_password = true;
  bool per_app_proxy = true;
  bool default_ipv6_enabled = false;
  bool show_node_rate = true;
  bool show_node_type = true;
  bool expand_package_info = false;
  bool telegram_binding = true;
  std::vector<uint32_t> deposit_amounts;
  uint32_t subscription_auto_refresh_hours = 0;
  ShopConfig shop;
};

struct TelegramConfig {
  std::string group_url;
  std::string channel_url;
  bool binding = true;
};

struct SocialMediaItem {
  std::string name;
  std::string url;
  std::string icon;
  std::string subtitle;
};

struct OfficialWebsite {
  std::string url;
  std::string name;
  bool is_invite_url = true;
  std::string register_path;
  std::string param;
  bool show_in_menu = true;
};

struct InviteUrl {
  std::string url;
  std::string name;
  std::string register_path;
  std::string param;
};

struct NoticeItem {
  std::string title;
  std::string content;
  int64_t created_at = 0;
  bool popup = false;
  bool show = true;
};

struct NoticesConfig {
  std::vector<NoticeItem> items;
  bool fetch_from_panel = true;
  bool popup_once = true;
};

/// The codes of all languages that the interface speaks.
std::vector<std::string> all_locale_codes();

struct I18nConfig {
  std::vector<std::string> supported_locales = all_locale_codes();  ///< Never empty.
  bool enabled = true;
};

}  // namespace nimbo
