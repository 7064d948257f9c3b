#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "base/guarded.h"

namespace nimbo {

class PanelCaller;
class PreProxy;
struct ServerRate;
class Settings;
struct StandardNode;

/// Traffic multipliers by the exact name of the node.
using NodeRateTable = std::unordered_map<std::string, double>;

/// The rates that the panel publishes, kept across restarts. Whatever fails, the table known last
/// stays in force. Thread-safe.
class NodeRates {
 public:
  NodeRates(std::string data_dir, Settings& settings, const PreProxy& pre_proxy,
            const PanelCaller& panel)
      : data_dir_(std::move(data_dir)), settings_(settings), pre_proxy_(pre_proxy), panel_(panel) {}

  /// Never null. The first call reads the stored table.
  std::shared_ptr<const NodeRateTable> table();

  /// Asks the session's panel, at most once in ten seconds.
  void refresh(std::string_view session_json);
  /// A node that the table does not name loses its rate.
  void apply(std::span<StandardNode> nodes);

  /// Empties the table and its stored copy. An answer that is under way will be dropped.
  void clear_panel_rates();
  /// Lets the next `refresh` ask at once.
  void forget_last_refresh() { state_.lock()->last_refresh.reset(); }

 private:
  struct State {
    std::shared_ptr<const NodeRateTable> table;  ///< Null until first used.
    uint64_t generation = 0;                     ///< Counts the clearings.
    std::optional<Instant> last_refresh;
  };

  /// The generation for which to ask; nothing when it is too early.
  std::optional<uint64_t> begin_refresh();
  void adopt(std::span<const ServerRate> servers, uint64_t generation);

  const std::string data_dir_;
  Settings& settings_;
  const PreProxy& pre_proxy_;
  const PanelCaller& panel_;
  Guarded<State> state_;
};

}  // namespace nimbo
