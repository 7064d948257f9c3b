#pragma once

#include <string>

#include "base/result.h"
#include "openwrt/router/firewall_params.h"
#include "openwrt/router/zone_devices.h"

namespace nimbo {

/// Owns the daemon's changes to the firewall, the routes and dnsmasq: they end with the object.
class NetworkDiversion {
 public:
  /// Its events go to the log in `data_dir`.
  explicit NetworkDiversion(std::string data_dir) : data_dir_(std::move(data_dir)) {}
  NetworkDiversion(const NetworkDiversion&) = delete;
  NetworkDiversion& operator=(const NetworkDiversion&) = delete;
  ~NetworkDiversion();

  /// Removes what a killed daemon and its engine have left, once no engine of ours runs.
  static void clear_leftovers();

  /// All or nothing, for the LAN side `lan`. The engine must be running.
  TextResult<void> install(const FirewallParams& params, const LanSide& lan);

  /// Installs the firewall again, for a LAN side that has changed to `lan`. After a failure
  /// nothing is diverted, for the rules in place no longer match the zones, and the LAN's DNS still
  /// goes to the engine.
  /// Any thread may call it while no other calls `install` or `remove`.
  bool reapply_firewall(const FirewallParams& params, const LanSide& lan) const;

  /// Gives the network back, whichever process has diverted it.
  void remove();

 private:
  /// False, after logging `dns_failure`, when dnsmasq could not be restored.
  bool undo(std::string_view dns_failure);

  const std::string data_dir_;
  bool installed_ = false;
};

}  // namespace nimbo
