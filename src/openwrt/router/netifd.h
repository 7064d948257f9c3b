#pragma once

// What netifd, which brings the router's networks up, says of them now: the devices that each
// interface runs on, those that only a protocol or the Wi-Fi names included.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbo {

/// One interface of `ubus call network.interface dump`.
struct NetifdInterface {
  std::string name;
  /// Its `l3_device` (the one that carries its addresses, once it is up) and its `device`.
  std::vector<std::string> devices;
  /// The firewall zone that the protocol put a dynamic interface in (`data.zone`); empty if none.
  std::string zone;

  bool operator==(const NetifdInterface&) const = default;
};

/// The interfaces of a printed dump, in order; nothing when the text is not one.
std::optional<std::vector<NetifdInterface>> parse_interface_dump(std::string_view printed);

/// The same as a dump prints them, which `parse_interface_dump` reads back unchanged.
std::string print_interface_dump(const std::vector<NetifdInterface>& interfaces);

/// What netifd told last, for the moments when it cannot tell: busy reloading, it answers late,
/// fails, or reports no interface at all (a router always has some), and the devices that only it
/// knows must not drop out meanwhile. A process that asks once, as `firewall-reapply` does after
/// fw4 reloads, has only what another has told: the answer is kept in a file as well. Thread-safe.
class NetifdMemory {
 public:
  /// `kept_at` is read only as this user's own file, for the temporary directory is open to all. It
  /// is in memory, so a reboot ends what it holds, as it ends netifd's state.
  explicit NetifdMemory(std::string kept_at) : kept_at_(std::move(kept_at)) {}

  /// `answer` when it holds an interface, else the last that did; none before any did.
  std::vector<NetifdInterface> recall(std::optional<std::vector<NetifdInterface>> answer);

 private:
  const std::string kept_at_;
  std::mutex mutex_;
  std::vector<NetifdInterface> known_;
};

/// The interfaces as netifd reports them now, or as it reported them last to any process since the
/// router started when it cannot be asked now; none when ubus or netifd has never answered.
std::vector<NetifdInterface> find_netifd_interfaces();

}  // namespace nimbo
