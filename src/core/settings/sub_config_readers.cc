#include "core/settings/sub_config_readers.h"

#include <algorithm>

#include "base/text.h"
#include "core/settings/lenient_json.h"

namespace nimbo {
namespace {

void push_unique_trimmed(std::vector<std::string>& list, std::string_view text) {
  text = trim(text);
  if (!text.empty() && std::ranges::find(list, text) == list.end()) list.emplace_back(text);
}

RemoteSource read_remote_source(const Json& object) {
  RemoteSource source;
  read_lenient_fields(object,
                      {{"url", source.url}, {"dns", source.dns}, {"encrypted", source.encrypted}});
  return source;
}

/// The source that the section itself is: an address, or an object with "url" or "dns".
std::optional<RemoteSource> bare_source(const Json& section) {
  if (const auto url = as_text(section); url && !url->empty()) {
    return RemoteSource{.url = std::string(*url)};
  }
  if (section.contains("url") || section.contains("dns")) return read_remote_source(section);
  return std::nullopt;
}

std::optional<RemoteSource> source_form(const Json& section) {
  if (section.contains("source")) return read_remote_source(member(section, "source"));
  return bare_source(section);
}

QuickLink read_quick_link(const Json& object) {
  QuickLink link;
  read_lenient_fields(object, {
                                  {"name", link.name},
                                  {"url", link.url},
                                  {"iconDark", link.icon_dark},
                                  {"iconLight", link.icon_light},
                                  {"iconSvgDark", link.icon_svg_dark},
                                  {"iconSvgLight", link.icon_svg_light},
                                  {"builtin", link.builtin},
                              });
  return link;
}

void put_address(std::map<std::string, std::string>& addresses, const std::string& key,
                 const Json& value) {
  const std::string_view address = trim(as_text(value).value_or(""));
  if (!address.empty()) addresses.emplace(key, address);
}

CampusMapping read_campus_mapping(const Json& object) {
  CampusMapping mapping{.domain = std::string(trim(text_at(object, "domain")))};
  for (const std::string& ip : json_string_list(member_or_older(object, "targets", "ips"))) {
    push_unique_trimmed(mapping.ips, ip);
  }
  push_unique_trimmed(mapping.ips, text_at(object, "ip"));
  return mapping;
}

std::vector<std::string> normalize_email_suffixes(const std::vector<std::string>& suffixes) {
  std::vector<std::string> normalized;
  for (const std::string& suffix : suffixes) {
    push_unique_trimmed(normalized, to_lower(trim_start(trim(suffix), "@")));
  }
  return normalized;
}

SSPanelRegisterConfig read_sspanel_register(const Json& object) {
  SSPanelRegisterConfig rules;
  read_lenient_fields(object,
                      {{"emailVerify", rules.email_verify}, {"inviteForce", rules.invite_force}});
  rules.email_suffix = normalize_email_suffixes(json_string_list(member(object, "emailSuffix")));
  return rules;
}

SSPanelShopPeriod read_sspanel_period(const Json& object) {
  SSPanelShopPeriod period;
  read_lenient_fields(object, {
                                  {"cycle", period.cycle},
                                  {"price", period.price},
                                  {"shopId", period.shop_id},
                                  {"bandwidth", period.bandwidth},
                                  {"trafficPackageEnabled", period.traffic_package_enabled},
                                  {"trafficPackagePrice", period.traffic_package_price.emplace()},
                              });
  return period;
}

std::optional<SSPanelShopDescription> read_sspanel_description(const Json& object) {
  SSPanelShopDescription description{.format = text_at(object, "format")};
  for (const auto& [code, value] : members(member(object, "i18n"))) {
    if (const auto text = as_text(value)) description.i18n.emplace(code, *text);
  }
  if (description.i18n.empty()) return std::nullopt;
  return description;
}

SSPanelShopConfig read_sspanel_shop(const Json& object) {
  SSPanelShopConfig shop;
  read_lenient_fields(object, {{"classId", shop.class_id}, {"name", shop.name}});
  shop.description = read_sspanel_description(member(object, "description"));
  shop.periods = read_objects(member(object, "periods"), read_sspanel_period);
  return shop;
}

SSPanelPaymentMethod read_sspanel_payment_method(const Json& object) {
  SSPanelPaymentMethod method{.type = text_at(object, "type"), .name = text_at(object, "name")};
  if (is_blank(method.name)) method.name = method.type;
  return method;
}

SSPanelSubscriptionSource read_subscription_source(const Json& object) {
  return {text_at(object, "domain"), text_at(object, "path"), text_at(object, "params")};
}

SSPanelSubscriptionSettings read_sspanel_subscription(const Json& object) {
  SSPanelSubscriptionSettings subscription;
  read_lenient_fields(object, {{"enabled", subscription.enabled}});
  if (const Json& sources = member(object, "sources"); sources.is_array()) {
    subscription.sources = read_objects(sources, read_subscription_source);
  } else if (!is_blank(text_at(object, "domain"))) {
    subscription.sources = {read_subscription_source(object)};
  }
  return subscription;
}

}  // namespace

QuickLinksConfig read_quick_links(const Json& section) {
  if (auto source = source_form(section)) return {.source = *std::move(source)};

  std::vector<QuickLink> links = read_objects(section, read_quick_link);
  std::erase_if(links, [](const QuickLink& link) { return link.url.empty() && link.name.empty(); });
  return {.items = std::move(links)};
}

std::optional<UpdateInfo> read_update_info(const Json& section) {
  if (auto source = source_form(section)) return UpdateInfo{.source = *std::move(source)};

  UpdateInfo info;
  read_lenient_fields(section, {
                                   {"latestVersion", info.latest_version},
                                   {"isMandatory", info.is_mandatory},
                                   {"autoPopup", info.auto_popup},
                               });
  for (const auto& [key, feed] : members(member(section, "feeds"))) {
    put_address(info.feeds, key, feed);
  }
  if (info.latest_version.empty() && info.feeds.empty()) return std::nullopt;

  info.release_notes = localized_text(member(section, "releaseNotes")).value_or("");
  for (const auto& [key, download] : members(member(section, "downloads"))) {
    put_address(info.downloads, key, download.is_object() ? member(download, "url") : download);
  }
  for (const auto& [key, open] : members(member(section, "downloadOpenInBrowser"))) {
    if (as_bool(open).value_or(false)) info.download_open_in_browser.insert(key);
  }
  return info;
}

std::optional<CampusNetwork> read_campus_network(const Json& section) {
  if (auto source = source_form(section)) return CampusNetwork{.source = *std::move(source)};

  std::vector<CampusMapping> mappings = read_objects(section, read_campus_mapping);
  std::erase_if(mappings, [](const CampusMapping& mapping) {
    return mapping.domain.empty() || mapping.ips.empty();
  });
  if (mappings.empty()) return std::nullopt;
  return CampusNetwork{.mappings = std::move(mappings)};
}

std::optional<SSPanelMetronSettings> read_sspanel_metron_settings(const Json& section) {
  const bool written_out = section.contains("register") || section.contains("shop") ||
                           section.contains("paymentMethods");
  if (auto source = bare_source(section); source && !written_out) {
    return SSPanelMetronSettings{.source = *std::move(source)};
  }
  if (!section.is_object()) return std::nullopt;

  SSPanelMetronSettings settings{
      .shop = read_objects(member(section, "shop"), read_sspanel_shop),
      .payment_methods =
          read_objects(member(section, "paymentMethods"), read_sspanel_payment_method),
      .source = read_remote_source(member(section, "source")),
  };
  read_lenient_fields(section, {{"showTrafficDetails", settings.show_traffic_details}});
  if (const Json& rules = member(section, "register"); rules.is_object()) {
    settings.registration = read_sspanel_register(rules);
  }
  if (const Json& subscription = member(section, "subscription"); subscription.is_object()) {
    settings.subscription = read_sspanel_subscription(subscription);
  }
  return settings;
}

}  // namespace nimbo
