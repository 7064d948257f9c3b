#include "openwrt/router/loopback_guard.h"

#include "log/log.h"
#include "openwrt/router/firewall_script.h"
#include "openwrt/router/nft_table.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"nimbo_openwrt::firewall"};
constexpr std::string_view kTable = "openwrt_loopback";

}  // namespace

TextResult<void> install_loopback_guard() {
  LOG_INFO(kLog, "loopback guard install");
  return load_nft_script(nft_table_replacement(kTable, build_loopback_guard_script(kTable)));
}

void remove_loopback_guard() {
  LOG_INFO(kLog, "loopback guard remove");
  delete_nft_table(kTable);
}

void remove_loopback_guard(const std::optional<NftRuleset>& ruleset) {
  if (!ruleset || ruleset->has_table(kTable)) remove_loopback_guard();
}

}  // namespace nimbo
