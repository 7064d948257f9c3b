#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/settings/ui_prefs.h"
#include "node/standard_node.h"

namespace nimbo {

/// What the next configuration is made from, and what one start hands on to later operations.
struct EngineSession {
  // Of the last start, successful or not. The ports may differ from those it was asked for.
  std::shared_ptr<const std::vector<StandardNode>> nodes{};  ///< Null before the first.
  std::optional<std::string> binary_path{};
  uint16_t mixed_port = 2080;
  uint16_t api_port = 9091;  ///< 0 when there is none.
  bool tun_enabled = false;

  // The user's choices.
  std::optional<std::string> selected_node{};
  UiPrefs prefs{};

  // The router's settings.
  std::string run_mode{};
  bool proxy_ipv6 = false;
  std::optional<uint16_t> redir_port{};
  std::optional<uint16_t> tproxy_port{};
  std::optional<uint16_t> dns_listen_port{};
  std::optional<uint32_t> engine_subprocess_gid{};
  std::optional<std::string> dns_config_json{};
};

}  // namespace nimbo
