#include "openwrt/router/policy_routing.h"

#include <algorithm>

#include "base/text.h"
#include "log/log.h"
#include "openwrt/router/firewall_script.h"
#include "openwrt/router/system_tool.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"nimbo_openwrt::firewall"};

constexpr char kTable[] = "100";
constexpr char kPriority[] = "8996";
constexpr int kMaxStaleRules = 16;

// The priorities that mihomo's "auto-route" takes.
constexpr int kFirstEnginePriority = 9000;
constexpr int kLastEnginePriority = 9010;

/// What is there already, and what a kernel without IPv6 says.
constexpr std::string_view kBenignErrors[] = {
    "file exists",    "cannot find device",           "can't find device",
    "no such device", "address family not supported", "protocol not supported",
};

enum class Family { V4, V6 };
using Arguments = std::vector<std::string>;

/// Returns what it printed.
TextResult<std::string> run_ip(Family family, Arguments arguments) {
  if (family == Family::V6) arguments.insert(arguments.begin(), "-6");
  arguments.insert(arguments.begin(), "ip");
  ToolRun run = run_tool(std::move(arguments));
  if (run.end != ToolRun::End::Exited) return fail(fmt::format("执行 ip 失败: {}", run.err));
  if (!run.ok()) return fail(std::move(run.err));
  return std::move(run.out);
}

/// What is there already, or a kernel without IPv6, is no failure.
TextResult<void> tolerated(const Arguments& arguments, const TextResult<std::string>& ran) {
  if (ran) return {};
  if (!contains_any(to_ascii_lower(ran.error()), kBenignErrors)) {
    return fail(fmt::format("ip {} 致命失败: {}", join(arguments, " "), ran.error()));
  }
  LOG_DEBUG(kLog, "ip 非致命失败（幂等/环境），忽略 err={}", ran.error());
  return {};
}

TextResult<void> run_ip_tolerant(Family family, const Arguments& arguments) {
  return tolerated(arguments, run_ip(family, arguments));
}

bool delete_policy_rule(Family family) {
  return run_ip(family, {"rule", "del", "pref", kPriority}).has_value();
}

TextResult<void> add_route(Family family, MarkedRoute route) {
  if (route == MarkedRoute::Loopback) {
    const char* everywhere = family == Family::V6 ? "::/0" : "0.0.0.0/0";
    return run_ip_tolerant(family,
                           {"route", "replace", "local", everywhere, "dev", "lo", "table", kTable});
  }
  const auto added =
      run_ip(family, {"route", "replace", "default", "dev", kRouterTunDevice, "table", kTable});
  if (added) return {};
  return fail(
      fmt::format("ip route replace default dev {} 失败: {}", kRouterTunDevice, added.error()));
}

/// False when the table holds no route, and so, having never held one, may not exist.
bool may_hold_routes(Family family) {
  const TextResult<std::string> shown = run_ip(family, {"route", "show", "table", kTable});
  return shown ? !shown->empty() : !to_ascii_lower(shown.error()).contains("does not exist");
}

void flush_table(Family family) {
  if (!may_hold_routes(family)) return;
  const auto flushed = run_ip(family, {"route", "flush", "table", kTable});
  // Flushing a table that never existed fails too, so only routes that are left count.
  if (flushed || run_ip(family, {"route", "show", "table", kTable}).value_or("").empty()) return;
  LOG_WARN(kLog, "teardown: 路由表 flush 失败且仍有残留路由 v6={} stderr={}", family == Family::V6,
           flushed.error());
}

/// Whether the rule is new, rather than left by an earlier apply.
TextResult<bool> add_rule(Family family) {
  const Arguments rule = {"rule", "add", "fwmark", kDivertMark, "table", kTable, "pref", kPriority};
  const auto added = run_ip(family, rule);
  TRY(tolerated(rule, added));
  return added.has_value();
}

/// The priority that a line of `ip rule show` begins with; 0 for none.
int priority_of(std::string_view rule) {
  return parse_integer<int>(rule.substr(0, rule.find(':'))).value_or(0);
}

/// How many of our rules `ip rule show` lists, and at most `kMaxStaleRules` when it cannot tell.
int count_own_rules(Family family) {
  const TextResult<std::string> rules = run_ip(family, {"rule", "show"});
  if (!rules) return kMaxStaleRules;
  const int ours = parse_integer<int>(kPriority).value_or(0);
  return static_cast<int>(std::ranges::count_if(
      split_lines(*rules), [&](std::string_view rule) { return priority_of(rule) == ours; }));
}

// Mostly there is nothing to remove, and a look at the rules and at the table says so.
void remove(Family family) {
  for (int i = count_own_rules(family); i > 0; --i) {
    if (!delete_policy_rule(family)) break;
  }
  flush_table(family);
}

void remove_engine_rules(Family family) {
  const std::string rules = run_ip(family, {"rule", "show"}).value_or("");
  // Without a mention of our device, rules at those priorities are another program's.
  if (!rules.contains(kRouterTunDevice)) return;
  for (const std::string_view rule : split_lines(rules)) {
    const int priority = priority_of(rule);
    if (priority >= kFirstEnginePriority && priority <= kLastEnginePriority)
      std::ignore = run_ip(family, {"rule", "del", "pref", std::to_string(priority)});
  }
}

}  // namespace

TextResult<void> replace_policy_routing(std::optional<MarkedRoute> route, bool ipv6,
                                        const std::function<TextResult<void>()>& change_marks) {
  std::vector<Family> routed, added;
  if (route) routed.push_back(Family::V4);
  if (route && ipv6) routed.push_back(Family::V6);
  const auto undo = [&added](TextResult<void> failure) {
    for (const Family family : added) remove(family);
    return failure;
  };

  // Until the marks change, a new rule and its route see no packet.
  for (const Family family : routed) {
    const TextResult<bool> is_new = add_rule(family);
    if (!is_new) return undo(fail(is_new.error()));
    if (!*is_new) continue;
    added.push_back(family);
    if (auto made = add_route(family, *route); !made) return undo(std::move(made));
  }
  if (auto changed = change_marks(); !changed) return undo(std::move(changed));

  for (const Family family : {Family::V4, Family::V6}) {
    if (std::ranges::count(routed, family) == 0) {
      remove(family);
    } else if (std::ranges::count(added, family) == 0) {
      TRY(add_route(family, *route));  // A replacement: the old route serves until it is done.
    }
  }
  return {};
}

void remove_policy_routing() {
  for (const Family family : {Family::V4, Family::V6}) remove(family);
}

void remove_dead_engine_routing() {
  for (const Family family : {Family::V4, Family::V6}) remove_engine_rules(family);
}

}  // namespace nimbo
