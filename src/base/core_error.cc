#include "base/core_error.h"

#include <utility>

#include "base/text.h"

namespace nimbo {
namespace {

// Every code that is not listed has the class `None`.
constexpr std::pair<std::string_view, ErrorClass> kErrorRegistry[] = {
    {"net_timeout", ErrorClass::Network},
    {"net_unreachable", ErrorClass::Network},
    {"net_dns_failed", ErrorClass::Network},
    {"net_send_failed", ErrorClass::Network},
    {"net_too_many_redirects", ErrorClass::Network},
    {"net_redirect_loop", ErrorClass::Network},
    {"net_error", ErrorClass::Network},
    {"net_http_status", ErrorClass::Network},
    {"engine_asn_db_failed", ErrorClass::Network},
    {"engine_geo_data_failed", ErrorClass::Network},
    {"net_cdn_blocked", ErrorClass::CdnBlocked},
    {"panel_auth_rejected", ErrorClass::AuthRejected},
};

}  // namespace

std::string CoreError::to_string() const {
  std::string text = code;
  if (!params.empty()) text += "[" + join(params, "|") + "]";
  if (detail) text += ": " + *detail;
  return text;
}

CoreError core_error_new(std::string_view code) { return {.code = std::string(code)}; }

CoreError core_error_with_params(std::string_view code, std::vector<std::string> params) {
  return {.code = std::string(code), .params = std::move(params)};
}

ErrorClass error_class(std::string_view code) {
  for (const auto& [known, its_class] : kErrorRegistry) {
    if (known == code) return its_class;
  }
  return ErrorClass::None;
}

std::string_view to_string(ErrorClass error_class) {
  constexpr std::string_view kNames[] = {"None", "Network", "CdnBlocked", "AuthRejected"};
  return kNames[std::to_underlying(error_class)];
}

}  // namespace nimbo
