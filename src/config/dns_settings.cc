#include "config/dns_settings.h"

#include "base/ip_address.h"
#include "base/json.h"
#include "base/text.h"

namespace nimbo {
namespace {

// The engine takes only IPv4 here, keeps the first four addresses of the range, and needs two
// more to hand out.
bool holds_fake_addresses(const IpRange& range) {
  return !range.address.is_v6 && range.prefix && *range.prefix <= 29;
}

}  // namespace

Json dns_settings_in_force(const std::optional<std::string>& document) {
  Json settings = parse_json(document.value_or("")).value_or(Json());
  return as_bool(member(settings, "enabled")) == true ? settings : Json();
}

std::string fake_ip_range_in_force(const Json& settings) {
  const std::string_view range = trim(as_text(member(settings, "fakeip_range")).value_or(""));
  if (const auto parsed = parse_ip_range(range); parsed && holds_fake_addresses(*parsed)) {
    return std::string(range);
  }
  return std::string(kDefaultFakeIpRange);
}

}  // namespace nimbo
