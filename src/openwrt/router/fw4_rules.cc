#include "openwrt/router/fw4_rules.h"

#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "openwrt/router/firewall_script.h"
#include "openwrt/router/system_tool.h"

namespace nimbo {
namespace {

constexpr std::string_view kCommentPrefix = "openwrt_tun_";

struct Fw4Rule {
  const char* chain;
  const char* match;
  const char* action;
  const char* tag;
  bool from_lan = false;  ///< Not for what arrives on the WAN side.
};

constexpr Fw4Rule kRules[] = {
    {"forward", "iifname", "accept", "forward_in"},
    {"forward", "oifname", "accept", "forward_out", true},
    {"input", "iifname", "accept", "input"},
    {"srcnat", "oifname", "return", "srcnat"},
};

constexpr const char* kChains[] = {"forward", "input", "srcnat"};

TextResult<void> insert_rule(const Fw4Rule& rule, std::span<const std::string> wan_devices) {
  std::vector<std::string> argv = {"nft", "insert", "rule", "inet", "fw4", rule.chain};
  if (rule.from_lan && !wan_devices.empty()) {
    argv.insert(argv.end(), {"iifname", "!=", device_set(wan_devices)});
  }
  argv.insert(argv.end(), {rule.match, kRouterTunDevice, "counter", rule.action, "comment",
                           fmt::format("{}{}", kCommentPrefix, rule.tag)});
  const ToolRun run = run_tool(std::move(argv));
  if (run.end == ToolRun::End::NotStarted) return fail(fmt::format("执行 nft 失败: {}", run.err));
  if (!run.ok()) return fail(fmt::format("fw4 放行规则失败: {}", run.err));
  return {};
}

/// The handle in a line of a chain's listing; empty unless the line is one of our rules.
std::string own_handle(std::string_view line) {
  const auto halves = rsplit_once(line, "# handle ");
  if (!halves || !line.contains(kCommentPrefix)) return {};
  return {halves->second.begin(), std::ranges::find_if_not(halves->second, is_ascii_digit)};
}

}  // namespace

TextResult<void> insert_fw4_tun_rules(std::span<const std::string> wan_devices) {
  if (!run_tool({"nft", "list", "table", "inet", "fw4"}).ok()) {
    return fail("系统无 inet fw4 表（需 OpenWrt 22.03+ fw4），TUN 模式无法放行");
  }
  for (const Fw4Rule& rule : kRules) TRY(insert_rule(rule, wan_devices));
  return {};
}

void remove_fw4_tun_rules() {
  for (const char* chain : kChains) {
    const ToolRun listing = run_tool({"nft", "-a", "list", "chain", "inet", "fw4", chain});
    if (!listing.ok()) continue;
    for (const std::string_view line : split_lines(listing.out)) {
      const std::string handle = own_handle(line);
      if (handle.empty()) continue;
      run_tool({"nft", "delete", "rule", "inet", "fw4", chain, "handle", handle});
    }
  }
}

}  // namespace nimbo
