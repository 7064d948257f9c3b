#pragma once

// The router's one record of settings and runtime state. Every process loads its own copy. A reader
// takes no lock; a change is `update_ow_config`, or by hand: `lock_config`, load, change, save.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_fwd.h"
#include "base/result.h"
#include "openwrt/router/store_locks.h"

namespace nimbo {

/// In the order of the file's keys.
struct OwConfig {
  std::optional<std::string> session_json;  ///< The panel login. Encrypted at rest.
  std::string run_mode = "fake-ip";         ///< Or "redir-host", "tun", "fake-ip-mix".
  bool lan_enabled = true;
  bool ipv6_enabled = false;
  std::optional<std::string> selected_node;   ///< What the user chose.
  std::optional<std::string> panel_identity;  ///< The fingerprint of the panel last seen.
  uint16_t redir_port = 7892;
  uint16_t tproxy_port = 7895;
  uint16_t api_port = 9090;
  uint16_t mixed_port = 7890;
  uint16_t dns_port = 1053;
  std::optional<std::string> panel_url;  ///< Encrypted at rest.
  std::optional<std::string> panel_type;
  std::optional<std::string> nodes_json;  ///< Encrypted at rest.
  std::optional<std::string> node_delays;
  std::optional<std::vector<std::string>> sub_urls;  ///< Encrypted at rest.
  std::optional<std::string> last_subscribe;
  std::optional<std::string> runtime_node;  ///< What the running daemon uses.
  std::optional<std::string> binary_path;
  std::string mode = "rule";
  std::optional<std::string> dns_config_json;

  bool operator==(const OwConfig&) const = default;
};

std::string ow_config_path(const std::string& data_dir);

/// The defaults when the file is missing, unreadable or unparsable. Never changes the file.
OwConfig load_ow_config(const std::string& data_dir);

/// Takes no lock. An unparsable file is moved aside first. One that cannot be read fails the save:
/// the record then came from the defaults, and would wipe the login and the nodes.
TextResult<void> save_ow_config(const std::string& data_dir, const OwConfig& config);

/// Loads, changes and saves under the lock.
TextResult<void> update_ow_config(const std::string& data_dir,
                                  const std::function<void(OwConfig&)>& change);

/// The objects of `nodes_json`; none when that is no array.
std::vector<Json> cached_nodes_from_config(const OwConfig& config);
/// `cached_nodes_from_config(config).size()`, without building the nodes.
size_t cached_node_count(const OwConfig& config);
std::optional<Json> find_cached_node(const OwConfig& config, std::string_view name);

/// A node's name and its last delay in milliseconds, which is absent when the test failed.
using NodeDelay = std::pair<std::string, std::optional<uint32_t>>;

/// `node_delays`; none when any element is malformed.
std::vector<NodeDelay> load_node_delays(const OwConfig& config);
void set_node_delays(OwConfig& config, std::span<const NodeDelay> delays);
/// [[name, delay or null], ...]
Json node_delays_json(std::span<const NodeDelay> delays);

}  // namespace nimbo
