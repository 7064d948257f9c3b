#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"

namespace nimbo {

struct WarpConfig;

enum class ExitType { Http, Socks5, WireGuard };

/// "http", "socks" or "wireguard", for log lines.
std::string_view exit_type_name(ExitType type);

/// The user's own last hop, chained with the subscription's nodes.
struct CustomExit {
  std::string name;
  std::string server;
  uint16_t port = 0;
  bool enabled = true;
  ExitType exit_type = ExitType::Http;

  std::optional<std::string> username;
  std::optional<std::string> password;

  std::optional<std::string> private_key;
  std::optional<std::string> peer_public_key;
  std::vector<std::string> local_address;
  std::optional<std::vector<uint8_t>> reserved;
  std::optional<uint16_t> mtu;

  /// Reads one stored exit: an object with the fields' names as keys, its kind under "type" or
  /// "exit_type" ("http", "socks5", "socks", "wireguard" or "warp"). Nothing without a kind, a
  /// server and a port; any other member of the wrong type counts as absent.
  static std::optional<CustomExit> from_json(const Json& json);
};

/// The enabled WireGuard exit that goes through a WARP account.
CustomExit custom_exit_from_warp(const WarpConfig& account);

}  // namespace nimbo
