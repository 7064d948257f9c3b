#pragma once

// The four sections of the settings that the operator may publish apart from the main document.
// Each is either written out or only names its `source`.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "panel/sspanel_config.h"
#include "resilience/remote_source.h"

namespace nimbo {

struct QuickLink {
  std::string name;
  std::string url;
  std::string icon_dark;
  std::string icon_light;
  std::string icon_svg_dark;
  std::string icon_svg_light;
  bool builtin = false;
};

struct QuickLinksConfig {
  std::vector<QuickLink> items{};
  RemoteSource source{};
};

struct UpdateInfo {
  std::string latest_version{};
  std::string release_notes{};  ///< In the interface's language.
  std::map<std::string, std::string> feeds{};
  std::map<std::string, std::string> downloads{};  ///< Addresses by package key.
  std::set<std::string> download_open_in_browser{};
  bool is_mandatory = false;
  bool auto_popup = true;
  RemoteSource source{};
};

/// The addresses that a server name has inside a campus network.
struct CampusMapping {
  std::string domain;            ///< Never blank.
  std::vector<std::string> ips;  ///< Never empty, without repeats.
};

struct CampusNetwork {
  std::vector<CampusMapping> mappings{};
  RemoteSource source{};
};

struct SSPanelSubscriptionSource {
  std::string domain;
  std::string path;
  std::string params;
};

struct SSPanelSubscriptionSettings {
  bool enabled = false;
  std::vector<SSPanelSubscriptionSource> sources;
};

struct SSPanelMetronSettings {
  std::optional<SSPanelRegisterConfig> registration{};
  std::vector<SSPanelShopConfig> shop{};
  std::vector<SSPanelPaymentMethod> payment_methods{};
  bool show_traffic_details = false;
  std::optional<SSPanelSubscriptionSettings> subscription{};
  RemoteSource source{};
};

}  // namespace nimbo
