#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "node/protocol.h"

namespace nimbo {

struct RealityConfig {
  std::string public_key;
  std::optional<std::string> short_id;
  /// Whether the server takes the post-quantum key exchange, which the handshake then offers.
  std::optional<bool> post_quantum;
  bool operator==(const RealityConfig&) const = default;
};

struct TlsConfig {
  bool enabled = false;
  std::optional<std::string> server_name;
  bool insecure = false;
  std::optional<std::vector<std::string>> alpn;
  std::optional<RealityConfig> reality;
  std::optional<std::string> fingerprint;  ///< The browser whose handshake is imitated.
  /// The SHA-256 of the server's certificate in hexadecimal, which the engine then checks alone.
  std::optional<std::string> certificate_pin;
  bool operator==(const TlsConfig&) const = default;
};

struct NodeLatency {
  enum class Kind : uint8_t { Unknown, Timeout, Value };

  Kind kind = Kind::Unknown;
  uint32_t ms = 0;  ///< Only for `Value`.
  bool operator==(const NodeLatency&) const = default;
};

/// A node's settings that have no field of their own, in the engine's spelling (`plugin-opts`,
/// `ports`, `smux`), and the id of the node that the engine reaches this one through, under
/// `kDialerNodeKey`. Immutable, so copies share it.
inline constexpr std::string_view kDialerNodeKey = "dialer-node";

class NodeExtra {
 public:
  NodeExtra() = default;
  /// Anything but an object counts as empty.
  explicit NodeExtra(Json object);

  /// Null when there is no such entry.
  const Json* find(std::string_view key) const;
  /// Always an object.
  const Json& entries() const;

  bool operator==(const NodeExtra& other) const;

 private:
  std::shared_ptr<const Json> entries_;
};

/// One proxy node, whichever format it was published in.
struct StandardNode {
  std::string id;
  std::string name;
  std::string server;  ///< An IPv6 address has no brackets.
  uint16_t port = 0;
  Protocol protocol;
  TlsConfig tls;
  std::optional<std::string> group;
  std::optional<std::string> subscription_id;
  NodeLatency latency;
  std::optional<double> rate;  ///< The factor by which the provider counts this node's traffic.
  NodeExtra extra;
  bool operator==(const StandardNode&) const = default;
};

/// Whether the node carries UDP: on unless its document turned it off.
bool carries_udp(const StandardNode& node);

}  // namespace nimbo
