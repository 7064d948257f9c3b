#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/modes.h"
#include "config/custom_exit.h"
#include "node/standard_node.h"

namespace nimbo {

enum class EngineLogLevel { Debug, Info, Warning, Error, Silent };

/// The level that NIMBO_ENGINE_LOG_LEVEL names; Warning when it names none.
EngineLogLevel engine_log_level_from_environment();

/// What the engine refused in an earlier document, and the generator leaves out of the next one.
struct LeftOutParts {
  // Items, by what the document calls them.
  std::vector<std::string> nodes;
  /// Nodes that wait outside the document until the engine has judged them; none is refused.
  std::vector<std::string> pending_nodes;
  std::vector<std::string> groups;  ///< Also left out of other groups and of rules.
  std::vector<std::string> rules;   ///< Lines of `rules` and of the lists in `sub-rules`.
  std::vector<std::string> listeners;
  std::vector<std::string> hosts;           ///< Names that `hosts` maps.
  std::vector<std::string> dns_servers;     ///< Addresses, out of every list of the DNS settings.
  std::vector<std::string> provider_keys;   ///< "KEY" or "KEY[MEMBER]" of every rule provider.
  std::vector<std::string> rule_providers;  ///< Also out of the rules and DNS keys that use them.

  // Whole layers, for a refusal that names nothing. The nodes, the built-in groups and the
  // built-in rules are never among them.
  bool dns_settings = false;  ///< The user's server and the operator's settings.
  bool templates = false;     ///< The groups of remote rule documents.
  bool remote_rules = false;  ///< Remote rule documents and rule providers.
  bool user_rules = false;    ///< The user's rule file and the direct domains.
  bool sniffer = false;       ///< Which finds the domain of a connection that has only an address.
  bool pre_proxy = false;     ///< The pre-proxy's listener and its chain.

  bool operator==(const LeftOutParts&) const = default;
};

/// What the caller chooses about an engine configuration.
struct GeneratorOptions {
  std::optional<uint16_t> mixed_port = 7893;  ///< 2080 when absent.
  std::optional<uint16_t> api_port;           ///< 9091 when absent.
  std::optional<uint16_t> redir_port;         ///< 7892 when absent.
  std::optional<uint16_t> tproxy_port;        ///< 7895 when absent.
  std::optional<uint16_t> dns_listen_port;    ///< No DNS listener when absent.
  std::optional<uint16_t> preproxy_port;      ///< No pre-proxy chain when absent.

  ProxyMode mode = ProxyMode::Rule;
  std::optional<RunMode> run_mode;
  std::optional<WarpMode> warp_mode;  ///< WarpOverProxy when absent.

  bool tun_pref = false;
  bool allow_lan = false;
  bool block_ads = true;
  bool proxy_udp = true;  ///< False sends all UDP direct.
  bool proxy_ipv6 = false;
  bool dns_ipv6 = false;  ///< Counts only together with `proxy_ipv6`.
  EngineLogLevel engine_log_level = engine_log_level_from_environment();

  std::vector<StandardNode> pre_proxy_nodes;
  std::vector<std::string> direct_domains;
  std::string ipv6_fake_ip_range = "fc00::/18";

  /// Holds the rule sets and geo databases; the user's rule file lies in its parent.
  std::optional<std::string> engine_work_dir;

  std::optional<std::string> dns_url;     ///< The user's own DNS server.
  std::optional<std::string> dns_config;  ///< The operator's DNS settings, a JSON document.

  std::optional<CustomExit> custom_exit;
  std::optional<CustomExit> custom_exit2;  ///< The outer account of WarpInWarp.
  std::optional<std::string> selected_node;
  LeftOutParts left_out;

  /// What the controller demands of every request; it asks for nothing when this is empty.
  std::string controller_secret;

  /// Carried to the engine start; the generator does not read it.
  std::optional<uint32_t> engine_subprocess_gid;

  /// By the user's switch or by the run mode.
  bool tun_enabled() const;
};

}  // namespace nimbo
