#include "openwrt/router/fw4_rules.h"

#include <algorithm>
#include <vector>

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
  bool from_lan = false;  ///< Only for what arrives on the LAN side.
};

constexpr Fw4Rule kRules[] = {
    {"forward", "iifname", "accept", "forward_in"},
    {"forward", "oifname", "accept", "forward_out", true},
    {"input", "iifname", "accept", "input"},
    {"srcnat", "oifname", "return", "srcnat"},
};

constexpr const char* kChains[] = {"forward", "input", "srcnat"};

struct OwnRule {
  const char* chain;
  std::string handle;
};

/// An operator's rule may have a comment that holds ours: only one that is ours, whole, is ours.
bool has_own_comment(std::string_view rule) {
  return std::ranges::any_of(kRules, [&](const Fw4Rule& own) {
    return rule.ends_with(fmt::format(" comment \"{}{}\"", kCommentPrefix, own.tag));
  });
}

/// The handle in a line of a chain's listing; empty unless the line is one of our rules.
std::string own_handle(std::string_view line) {
  const auto halves = rsplit_once(line, " # handle ");
  if (!halves || !has_own_comment(halves->first)) return {};
  return {halves->second.begin(), std::ranges::find_if_not(halves->second, is_ascii_digit)};
}

/// Which of `kChains` a line of a listing opens, if any.
const char* opened_chain(std::string_view line) {
  const auto opens = [&](const char* chain) {
    return line.starts_with(fmt::format("chain {} {{", chain));
  };
  const auto found = std::ranges::find_if(kChains, opens);
  return found == std::end(kChains) ? nullptr : *found;
}

/// Our rules in fw4's chains, as a listing with handles shows them: of fw4's table, or of the
/// whole ruleset.
std::vector<OwnRule> own_rules_in(std::string_view listing) {
  std::vector<OwnRule> rules;
  bool in_fw4 = false;
  const char* chain = nullptr;
  for (const std::string_view line : split_lines(listing)) {
    const std::string_view words = trim(line);
    if (words.starts_with("table ")) {
      in_fw4 = words.starts_with("table inet fw4 {");
      chain = nullptr;
    } else if (words.starts_with("chain ")) {
      chain = in_fw4 ? opened_chain(words) : nullptr;
    } else if (std::string handle = chain ? own_handle(words) : ""; !handle.empty()) {
      rules.push_back({chain, std::move(handle)});
    }
  }
  return rules;
}

std::vector<OwnRule> own_rules() {
  const ToolRun listing = run_tool({"nft", "-a", "list", "table", "inet", "fw4"});
  return listing.ok() ? own_rules_in(listing.out) : std::vector<OwnRule>{};
}

}  // namespace

bool fw4_table_exists() { return run_tool({"nft", "list", "table", "inet", "fw4"}).ok(); }

std::string fw4_tun_rule_deletions() {
  std::string commands;
  for (const OwnRule& rule : own_rules()) {
    commands += fmt::format("delete rule inet fw4 {} handle {}\n", rule.chain, rule.handle);
  }
  return commands;
}

std::string fw4_tun_rule_insertions(std::span<const std::string> lan_devices) {
  std::string commands;
  for (const Fw4Rule& rule : kRules) {
    if (rule.from_lan && lan_devices.empty()) continue;
    const std::string from_lan =
        rule.from_lan ? fmt::format("iifname {} ", device_set(lan_devices)) : "";
    commands +=
        fmt::format("insert rule inet fw4 {} {}{} \"{}\" counter {} comment \"{}{}\"\n", rule.chain,
                    from_lan, rule.match, kRouterTunDevice, rule.action, kCommentPrefix, rule.tag);
  }
  return commands;
}

void remove_fw4_tun_rules(const NftRuleset& ruleset) {
  for (const OwnRule& rule : own_rules_in(ruleset.listing)) {
    run_tool({"nft", "delete", "rule", "inet", "fw4", rule.chain, "handle", rule.handle});
  }
}

}  // namespace nimbo
