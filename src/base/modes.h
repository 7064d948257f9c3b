#pragma once

// The modes that configuration, engine control and the command line share.

#include <optional>
#include <string_view>

namespace nimbo {

/// How traffic is diverted into the engine, and how its DNS answers.
enum class RunMode { RedirHost, FakeIp, RedirHostTun, FakeIpTun, RedirHostMix, FakeIpMix };

std::string_view to_string(RunMode mode);
/// Trims, and ignores case; "_" may stand for "-".
std::optional<RunMode> parse_run_mode(std::string_view text);
bool uses_fake_ip(RunMode mode);
bool uses_tun(RunMode mode);

enum class ProxyMode { Rule, Direct, Global };

std::string_view to_string(ProxyMode mode);
/// Ignores case; an unknown text is `Rule`.
ProxyMode parse_proxy_mode(std::string_view text);

enum class WarpMode { WarpOverProxy, ProxyOverWarp, WarpInWarp };

std::string_view to_string(WarpMode mode);
/// An unknown text is `WarpOverProxy`.
WarpMode parse_warp_mode(std::string_view text);

/// Whether remote rules join the built-in ones or replace them.
enum class RemoteRuleMode { Merge, ReplaceAll };

std::string_view to_string(RemoteRuleMode mode);
/// Trims, and ignores case.
std::optional<RemoteRuleMode> parse_remote_rule_mode(std::string_view text);

}  // namespace nimbo
