#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace nimbo {

struct SSPanelRegisterConfig {
  bool email_verify = false;
  bool invite_force = false;
  std::optional<std::vector<std::string>> email_suffix;
};

struct SSPanelPaymentMethod {
  std::string type;
  std::string name;
};

struct SSPanelShopDescription {
  std::string format;                       ///< The markup of the texts.
  std::map<std::string, std::string> i18n;  ///< The text by locale code.
};

/// One period for which a plan can be bought.
struct SSPanelShopPeriod {
  std::string cycle;
  double price = 0;
  int64_t shop_id = 0;
  int64_t bandwidth = 0;
  bool traffic_package_enabled = false;
  std::optional<double> traffic_package_price;
};

/// One plan of the shop, identified by the user class that it grants.
struct SSPanelShopConfig {
  int64_t class_id = 0;
  std::string name;
  std::optional<SSPanelShopDescription> description;
  std::vector<SSPanelShopPeriod> periods;
};

/// What the operator publishes about an SSPanel's shop, as "sspanelMetronConfig".
struct SSPanelMetronConfig {
  std::optional<SSPanelRegisterConfig> registration;
  std::optional<std::vector<SSPanelPaymentMethod>> payment_methods;
  std::optional<std::vector<SSPanelShopConfig>> shop;
};

/// Reads strictly: a wrong type, a missing required member or a repeated one rejects the whole
/// text. A record is an object, or an array of its members in the order above.
TextResult<SSPanelMetronConfig> parse_sspanel_metron_config(std::string_view json);

}  // namespace nimbo
