#include "config/custom_exit.h"

#include "base/json_record.h"
#include "base/text.h"
#include "config/warp/warp_config.h"

namespace nimbo {
namespace {

std::optional<ExitType> parse_exit_type(std::string_view text) {
  const std::string name = to_ascii_lower(trim(text));
  if (name == "http") return ExitType::Http;
  if (name == "socks5" || name == "socks") return ExitType::Socks5;
  if (name == "wireguard" || name == "warp") return ExitType::WireGuard;
  return std::nullopt;
}

}  // namespace

std::string_view exit_type_name(ExitType type) {
  if (type == ExitType::WireGuard) return "wireguard";
  return type == ExitType::Http ? "http" : "socks";
}

std::optional<CustomExit> CustomExit::from_json(const Json& json) {
  const auto type = parse_exit_type(text_at(json, "type", text_at(json, "exit_type")));
  if (!type) return std::nullopt;

  CustomExit exit;
  exit.exit_type = *type;
  exit.server = trim(text_at(json, "server"));
  read_member(json, "name", exit.name);
  read_member(json, "port", exit.port);
  read_member(json, "enabled", exit.enabled);
  read_member(json, "username", exit.username);
  read_member(json, "password", exit.password);
  read_member(json, "private_key", exit.private_key);
  read_member(json, "peer_public_key", exit.peer_public_key);
  read_member(json, "local_address", exit.local_address);
  read_member(json, "reserved", exit.reserved);
  read_member(json, "mtu", exit.mtu);
  if (exit.server.empty() || exit.port == 0) return std::nullopt;
  return exit;
}

CustomExit custom_exit_from_warp(const WarpConfig& account) {
  CustomExit exit;
  exit.name = "Cloudflare WARP";
  exit.server = account.endpoint;
  exit.port = account.endpoint_port;
  exit.exit_type = ExitType::WireGuard;
  exit.private_key = account.private_key;
  exit.peer_public_key = account.peer_public_key;
  for (const std::string& address : {account.address_v4, account.address_v6}) {
    if (!address.empty()) exit.local_address.push_back(address);
  }
  exit.reserved = account.reserved;
  return exit;
}

}  // namespace nimbo
