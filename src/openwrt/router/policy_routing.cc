#include "openwrt/router/policy_routing.h"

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

TextResult<void> run_ip_tolerant(Family family, const Arguments& arguments) {
  const auto ran = run_ip(family, arguments);
  if (ran) return {};
  if (!contains_any(to_ascii_lower(ran.error()), kBenignErrors)) {
    return fail(fmt::format("ip {} 致命失败: {}", join(arguments, " "), ran.error()));
  }
  LOG_DEBUG(kLog, "ip 非致命失败（幂等/环境），忽略 err={}", ran.error());
  return {};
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

void flush_table(Family family) {
  const auto flushed = run_ip(family, {"route", "flush", "table", kTable});
  // Flushing a table that never existed fails too, so only routes that are left count.
  if (flushed || run_ip(family, {"route", "show", "table", kTable}).value_or("").empty()) return;
  LOG_WARN(kLog, "teardown: 路由表 flush 失败且仍有残留路由 v6={} stderr={}", family == Family::V6,
           flushed.error());
}

TextResult<void> install(Family family, MarkedRoute route) {
  delete_policy_rule(family);
  TRY(run_ip_tolerant(family,
                      {"rule", "add", "fwmark", kDivertMark, "table", kTable, "pref", kPriority}));
  std::ignore = run_ip(family, {"route", "flush", "table", kTable});
  return add_route(family, route);
}

void remove_engine_rules(Family family) {
  const std::string rules = run_ip(family, {"rule", "show"}).value_or("");
  // Without a mention of our device, rules at those priorities are another program's.
  if (!rules.contains(kRouterTunDevice)) return;
  for (const std::string_view rule : split_lines(rules)) {
    const int priority = parse_integer<int>(rule.substr(0, rule.find(':'))).value_or(0);
    if (priority >= kFirstEnginePriority && priority <= kLastEnginePriority)
      std::ignore = run_ip(family, {"rule", "del", "pref", std::to_string(priority)});
  }
}

}  // namespace

TextResult<void> install_policy_routing(MarkedRoute route, bool ipv6) {
  TRY(install(Family::V4, route));
  if (ipv6) TRY(install(Family::V6, route));
  return {};
}

void remove_policy_routing() {
  for (const Family family : {Family::V4, Family::V6}) {
    for (int i = 0; i < kMaxStaleRules; ++i) {
      if (!delete_policy_rule(family)) break;
    }
    flush_table(family);
  }
}

void remove_dead_engine_routing() {
  for (const Family family : {Family::V4, Family::V6}) remove_engine_rules(family);
}

}  // namespace nimbo
