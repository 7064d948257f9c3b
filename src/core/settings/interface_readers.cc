#include "core/settings/interface_readers.h"

#include <limits>

#include "base/text.h"
#include "core/settings/app_settings.h"
#include "core/settings/lenient_json.h"
#include "panel/ui_locale.h"

namespace nimbo {
namespace {

constexpr std::string_view kDefaultRegisterPath = "/#/register";
constexpr std::string_view kDefaultInviteParam = "code";

std::string localized_text_at(const Json& object, std::string_view key) {
  return localized_text(member(object, key)).value_or("");
}

ChatwootConfig read_chatwoot(const Json& object) {
  ChatwootConfig chatwoot;
  read_lenient_fields(object, {
                                  {"baseUrl", chatwoot.base_url},
                                  {"mode", chatwoot.mode},
                                  {"customAttributes", chatwoot.custom_attributes},
                              });
  if (const Json& native = member(object, "native"); native.is_object()) {
    chatwoot.inbox_identifier = text_at(native, "inboxIdentifier");
  }
  if (const Json& webview = member(object, "webview"); webview.is_object()) {
    chatwoot.website_token = text_at(webview, "websiteToken");
  }
  return chatwoot;
}

std::optional<CustomerServiceConfig> read_customer_service(const Json& object) {
  if (!object.is_object()) return std::nullopt;

  CustomerServiceConfig service;
  read_lenient_fields(object, {
                                  {"provider", service.provider},
                                  {"displayMode", service.display_mode},
                                  {"showLoginEntry", service.show_login_entry},
                              });
  if (const Json& chatwoot = member(object, "chatwoot"); chatwoot.is_object()) {
    service.chatwoot = read_chatwoot(chatwoot);
  }
  if (const Json& crisp = member(object, "crisp"); crisp.is_object()) {
    service.crisp = CrispConfig{text_at(crisp, "websiteId")};
  }
  if (const Json& custom = member(object, "custom"); !text_at(custom, "value").empty()) {
    service.custom = CustomServiceLink{text_at(custom, "value")};
    if (text_at(custom, "kind") == "html") service.custom->kind = "html";
  }
  return service;
}

ResetTrafficConfig read_reset_traffic(const Json& object) {
  ResetTrafficConfig reset;
  if (const std::string mode = text_at(object, "mode"); mode == "hidden" || mode == "always") {
    reset.mode = mode;
  }
  reset.threshold = clamped_integer(member(object, "threshold"), 1, 100).value_or(reset.threshold);
  return reset;
}

ShopConfig read_shop(const Json& section) {
  if (const auto enable = as_bool(section)) return {.enable = *enable};

  ShopConfig shop;
  read_lenient_fields(section, {
                                   {"enable", shop.enable},
                                   {"surplusEnable", shop.surplus_enable},
                                   {"showPeriodCategory", shop.show_period_category},
                                   {"priorityKeywords", shop.priority_keywords},
                               });
  std::erase_if(shop.priority_keywords, is_blank);
  shop.periodic_tip = localized_text_at(section, "periodicTip");
  shop.onetime_tip = localized_text_at(section, "onetimeTip");
  shop.reset_traffic = read_reset_traffic(member(section, "resetTraffic"));
  return shop;
}

FeaturesConfig read_features(const Json& object, const TelegramConfig& telegram) {
  FeaturesConfig features{.telegram_binding = telegram.binding};
  read_lenient_fields(object, {
                                  {"coupon", features.coupon},
                                  {"giftcard", features.giftcard},
                                  {"commissionTransfer", features.commission_transfer},
                                  {"couponFetch", features.coupon_fetch},
                                  {"checkin", features.checkin},
                                  {"luckyCheckin", features.lucky_checkin},
                                  {"newPeriod", features.new_period},
                                  {"autoRenewal", features.auto_renewal},
                                  {"deleteAccount", features.delete_account},
                                  {"ticket", features.ticket},
                                  {"invite", features.invite},
                                  {"trafficDetail", features.traffic_detail},
                                  {"changePassword", features.change_password},
                                  {"perAppProxy", features.per_app_proxy},
                                  {"defaultIpv6Enabled", features.default_ipv6_enabled},
                                  {"showNodeRate", features.show_node_rate},
                                  {"showNodeType", features.show_node_type},
                                  {"expandPackageInfo", features.expand_package_info},
                                  {"telegramBinding", features.telegram_binding},
                              });
  for (const Json& element : elements(member(object, "depositAmounts"))) {
    const int64_t amount = as_integer<int64_t>(element).value_or(0);
    if (amount > 0) features.deposit_amounts.push_back(static_cast<uint32_t>(amount));
  }
  const Json& hours = member(object, "subscriptionAutoRefreshHours");
  features.subscription_auto_refresh_hours =
      clamped_integer(hours, 0, std::numeric_limits<uint32_t>::max()).value_or(0);
  features.shop = read_shop(member(object, "shop"));
  return features;
}

TelegramConfig read_telegram(const Json& object) {
  TelegramConfig telegram;
  read_lenient_fields(object, {
                                  {"groupUrl", telegram.group_url},
                                  {"channelUrl", telegram.channel_url},
                                  {"binding", telegram.binding},
                              });
  return telegram;
}

SocialMediaItem read_social_media_item(const Json& object) {
  return {text_at(object, "name"), text_at(object, "url"), text_at(object, "icon"),
          text_at(object, "subtitle")};
}

std::vector<SocialMediaItem> read_social_media(const Json& array, const TelegramConfig& telegram) {
  std::vector<SocialMediaItem> items = read_objects(array, read_social_media_item, "url");
  if (!items.empty()) return items;
  for (const std::string& url : {telegram.group_url, telegram.channel_url}) {
    if (!url.empty()) items.push_back({.name = "Telegram", .url = url, .icon = "telegram"});
  }
  return items;
}

OfficialWebsite read_official_website(const Json& object) {
  OfficialWebsite site{
      .url = text_at(object, "url"),
      .name = localized_text_at(object, "name"),
      .register_path = nonempty_text_at(object, "registerPath", kDefaultRegisterPath),
      .param = nonempty_text_at(object, "param", kDefaultInviteParam),
  };
  read_lenient_fields(object,
                      {{"isInviteUrl", site.is_invite_url}, {"showInMenu", site.show_in_menu}});
  return site;
}

InviteUrl read_invite_url(const Json& object) {
  const char* const path_key = object.contains("registerPath") ? "registerPath" : "path";
  return {
      .url = text_at(object, "url"),
      .name = text_at(object, "name"),
      .register_path = nonempty_text_at(object, path_key, kDefaultRegisterPath),
      .param = nonempty_text_at(object, "param", kDefaultInviteParam),
  };
}

NoticeItem read_notice(const Json& object) {
  NoticeItem notice{localized_text_at(object, "title"), localized_text_at(object, "content")};
  read_lenient_fields(
      object, {{"createdAt", notice.created_at}, {"popup", notice.popup}, {"show", notice.show}});
  return notice;
}

NoticesConfig read_notices(const Json& object) {
  NoticesConfig notices{.items = read_objects(member(object, "items"), read_notice)};
  read_lenient_fields(
      object, {{"fetchFromPanel", notices.fetch_from_panel}, {"popupOnce", notices.popup_once}});
  return notices;
}

I18nConfig read_i18n(const Json& object) {
  I18nConfig i18n;
  read_lenient_fields(object, {{"enabled", i18n.enabled}});
  std::vector<std::string> codes = json_string_list(member(object, "supportedLocales"));
  std::erase_if(codes, std::not_fn(is_supported_locale));
  if (!codes.empty()) i18n.supported_locales = std::move(codes);
  return i18n;
}

}  // namespace

void read_interface_settings(const Json& document, AppSettings& settings) {
  settings.customer_service = read_customer_service(member(document, "customerService"));
  settings.telegram = read_telegram(member(document, "telegram"));
  settings.features = read_features(member(document, "features"), settings.telegram);
  settings.social_media = read_social_media(member(document, "socialMedia"), settings.telegram);
  settings.official_websites =
      read_objects(member(document, "officialWebsites"), read_official_website, "url");
  settings.invite_urls = read_objects(member(document, "inviteUrls"), read_invite_url, "url");
  settings.notices = read_notices(member(document, "notices"));
  settings.i18n = read_i18n(member(document, "i18n"));
}

}  // namespace nimbo
