#include "core/settings/app_settings.h"

#include <utility>

#include "net/public_hosts.h"
#include "panel/ui_locale.h"

namespace nimbo {

std::string_view to_string(DelayTestMethodType type) {
  constexpr std::string_view kNames[] = {"Http", "Https", "Ping"};
  return kNames[std::to_underlying(type)];
}

std::string default_delay_test_url() { return std::string(kHealthCheckUrl); }

std::vector<std::string> all_locale_codes() {
  std::vector<std::string> codes;
  for (const UiLocale& locale : kUiLocales) codes.emplace_back(locale.code);
  return codes;
}

HttpHeaders subscription_headers(std::span<const CustomHeader> headers) {
  HttpHeaders chosen;
  for (const auto& [key, value, scope] : headers) {
    if (!key.empty() && (scope == "all" || scope == "subscription")) chosen.push_back({key, value});
  }
  return chosen;
}

}  // namespace nimbo
