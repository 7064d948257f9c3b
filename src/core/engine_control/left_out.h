#pragma once

// What a document left out of what the engine refused, as the user and the run log read it.

#include <functional>
#include <span>
#include <string>

namespace nimbo {

/// What a document left out, for the event log and the run log.
struct LeftOut {
  std::string what;    ///< In the words of the web interface: "节点「HK 01」".
  std::string reason;  ///< The engine's own, with secrets masked.

  bool operator==(const LeftOut&) const = default;
};

/// Is told of all that a document left out, once the engine runs without it, and whether PROXY-UDP
/// went with the last of its nodes.
using LeftOutSink = std::function<void(std::span<const LeftOut> left_out, bool udp_group_emptied)>;

}  // namespace nimbo
