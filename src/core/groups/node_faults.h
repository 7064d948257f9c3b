#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"

namespace nimbo {

/// A node that answered while the selected one did not.
struct NodeFaultAlt {
  std::string name;
  std::string display;
  std::optional<std::string> rate_text;
  uint32_t delay_ms = 0;

  bool operator==(const NodeFaultAlt&) const = default;
};

/// Tells the user that the selected node is dead. `node` and `since_ms` identify it.
struct NodeFaultNotice {
  std::string node;  ///< As the engine knows it.
  std::string display;
  std::optional<std::string> rate_text;
  uint64_t since_ms = 0;
  std::vector<NodeFaultAlt> alternatives;
  bool acked = false;

  bool operator==(const NodeFaultNotice&) const = default;
};

/// The fault notice, and the record of the user's actions that outdate a health check: the epoch
/// within this process, the select marker between processes. Thread-safe. With an empty `data_dir`
/// the notice lives in memory and there is no marker.
class NodeFaults {
 public:
  /// Shows that the caller holds `node_fault_lock`.
  using Lock = std::unique_lock<std::mutex>;

  explicit NodeFaults(std::string_view data_dir);

  /// Holds off user actions while a verdict is written. Calls that change something and take no
  /// `Lock` take it themselves.
  Lock node_fault_lock() { return Lock(mutex_); }

  std::optional<NodeFaultNotice> read_node_fault_notice();
  Result<void> write_node_fault_notice(const Lock&, const NodeFaultNotice& notice);
  /// Ignored unless it names the current notice.
  Result<void> ack_node_fault_notice(std::string_view node, uint64_t since_ms);
  void clear_node_fault_notice(std::string_view reason);
  void clear_node_fault_notice_locked(const Lock&, std::string_view reason);

  uint64_t user_action_epoch() const { return epoch_; }
  void bump_user_action_epoch();

  /// Records a manual choice. Returns the noticed node when the choice leaves it; hand that to
  /// `clear_notice_if_user_selected_other` once the switch has succeeded. The controller at `port`
  /// may be asked whether `group` is the main one.
  std::optional<std::string> write_select_marker(std::string_view node,
                                                 const std::optional<std::string>& group = {},
                                                 uint16_t port = 0);
  void clear_notice_if_user_selected_other(const std::optional<std::string>& superseded);

  /// The node that any process chose in the main group at or after `since_ms`.
  std::optional<std::string> read_select_marker(uint64_t since_ms,
                                                std::string_view main_group) const;

 private:
  const std::string dir_;
  std::mutex mutex_;
  Guarded<std::optional<NodeFaultNotice>> notice_;
  std::atomic<uint32_t> epoch_ = 0;
};

}  // namespace nimbo
