#include "openwrt/router/wan_devices.h"

#include <algorithm>

#include "base/text.h"
#include "openwrt/router/firewall_script.h"
#include "openwrt/router/system_tool.h"

namespace nimbo {
namespace {

constexpr std::string_view kPunctuation = ".-_";

// A plain name is all that may go into an nftables script between quotes.
bool is_plain_device(std::string_view name) {
  return !name.empty() && name != "lo" && name != kRouterTunDevice &&
         std::ranges::all_of(name,
                             [](char c) { return is_ascii_alnum(c) || kPunctuation.contains(c); });
}

}  // namespace

std::vector<std::string> find_wan_devices() {
  std::string listing;
  for (const char* family : {"-4", "-6"}) {
    listing += run_tool({"ip", family, "route", "show", "default"}).out + "\n";
  }
  return wan_devices_in(listing);
}

std::vector<std::string> wan_devices_in(std::string_view listing) {
  std::vector<std::string> devices;
  // A route over several paths names each one's device on a line of its own.
  const std::vector<std::string_view> words = split_whitespace(listing);
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string_view device = words[i + 1];
    if (words[i] != "dev" || !is_plain_device(device)) continue;
    if (std::ranges::find(devices, device) != devices.end()) continue;
    devices.emplace_back(device);
  }
  return devices;
}

}  // namespace nimbo
