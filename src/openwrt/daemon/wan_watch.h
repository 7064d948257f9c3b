#pragma once

// The router's networks change under a running proxy: an uplink comes up or a backup takes over,
// and nothing of ours is touched, but a guest network or an access point is added to the LAN side,
// or a device moves to a zone that faces the internet. The kernel says when a link or an address
// changes, and that is when the LAN side is read again: once the changes are quiet, and within a
// bound however long they go on (a flapping link, router advertisements), so that none can starve
// the watch.

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/descriptor.h"
#include "openwrt/router/zone_devices.h"

namespace nimbo {

/// Follows the LAN side (`find_lan_side`) and has the firewall applied again when it changes.
class WanWatch {
 public:
  /// Applies the firewall for the LAN side as it now is; false when that failed.
  using Reapply = std::move_only_function<bool(const LanSide&)>;

  /// Listens from now on, so that a change after this is not missed by a LAN side read later.
  /// Only logs when the kernel cannot be listened to.
  explicit WanWatch(Millis settle = 1s, Millis longest = 2s, Millis retry = 5s);
  /// Returns once `reapply` has, when it is running.
  ~WanWatch() = default;

  /// `applied` is the LAN side that the firewall was installed for, read after this was made.
  /// Calls `reapply` on a thread of its own when the LAN side is not the one last applied, read
  /// once changes have been quiet for `settle` or `longest` after the first of them, whichever
  /// comes first; a failed call is repeated every `retry`.
  void start(LanSide applied, Reapply reapply);

 private:
  void watch(std::stop_token stop);
  /// Waits until the kernel has been quiet for `settle_`, or at most `longest_`. False on a stop.
  bool settle(std::stop_token stop) const;
  void drain() const;

  const Millis settle_;
  const Millis longest_;
  const Millis retry_;
  UniqueFd socket_;
  LanSide applied_;
  Reapply reapply_;
  std::jthread thread_;  ///< Last, so that it ends before what it uses.
};

}  // namespace nimbo
