#include "base/modes.h"

#include <utility>

#include "base/text.h"

namespace nimbo {
namespace {

// Each table is in the order of its enumeration.

struct RunModeRow {
  std::string_view name;
  bool fake_ip = false;
  bool tun = false;
};

constexpr RunModeRow kRunModes[] = {
    {.name = "redir-host"},
    {.name = "fake-ip", .fake_ip = true},
    {.name = "redir-host-tun", .tun = true},
    {.name = "fake-ip-tun", .fake_ip = true, .tun = true},
    {.name = "redir-host-mix", .tun = true},
    {.name = "fake-ip-mix", .fake_ip = true, .tun = true},
};
constexpr std::string_view kProxyModes[] = {"rule", "direct", "global"};
constexpr std::string_view kWarpModes[] = {"warp_over_proxy", "proxy_over_warp", "warp_in_warp"};
constexpr std::string_view kRemoteRuleModes[] = {"merge", "replaceAll"};

/// The first of the `count` modes whose name `matches` accepts.
template <typename Mode>
std::optional<Mode> find_mode(size_t count, auto matches) {
  for (size_t i = 0; i < count; ++i) {
    if (matches(to_string(Mode(i)))) return Mode(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view to_string(RunMode mode) { return kRunModes[std::to_underlying(mode)].name; }
bool uses_fake_ip(RunMode mode) { return kRunModes[std::to_underlying(mode)].fake_ip; }
bool uses_tun(RunMode mode) { return kRunModes[std::to_underlying(mode)].tun; }

std::optional<RunMode> parse_run_mode(std::string_view text) {
  const std::string wanted = to_ascii_lower(trim(text));
  if (wanted == "redirhost") return RunMode::RedirHost;
  if (wanted == "fakeip") return RunMode::FakeIp;
  return find_mode<RunMode>(std::size(kRunModes), [&](std::string_view name) {
    return wanted == name || wanted == replace_all(name, "-", "_");
  });
}

std::string_view to_string(ProxyMode mode) { return kProxyModes[std::to_underlying(mode)]; }

ProxyMode parse_proxy_mode(std::string_view text) {
  const auto matches = [&](std::string_view name) { return equals_ignore_ascii_case(text, name); };
  return find_mode<ProxyMode>(std::size(kProxyModes), matches).value_or(ProxyMode::Rule);
}

std::string_view to_string(WarpMode mode) { return kWarpModes[std::to_underlying(mode)]; }

WarpMode parse_warp_mode(std::string_view text) {
  const auto matches = [&](std::string_view name) { return text == name; };
  return find_mode<WarpMode>(std::size(kWarpModes), matches).value_or(WarpMode::WarpOverProxy);
}

std::string_view to_string(RemoteRuleMode mode) {
  return kRemoteRuleModes[std::to_underlying(mode)];
}

std::optional<RemoteRuleMode> parse_remote_rule_mode(std::string_view text) {
  return find_mode<RemoteRuleMode>(std::size(kRemoteRuleModes), [&](std::string_view name) {
    return equals_ignore_ascii_case(trim(text), name);
  });
}

}  // namespace nimbo
