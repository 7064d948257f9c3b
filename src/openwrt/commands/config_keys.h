#pragma once

// The settings that the user may edit, by the names under which `config` knows them.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json_fwd.h"
#include "base/result.h"
#include "openwrt/router/ow_config.h"

namespace nimbo {

/// A plain text, or a key with parameters that the page explains.
using ConfigEntryError = std::variant<std::string, CoreError>;

template <typename T>
using ConfigResult = Result<T, ConfigEntryError>;

struct ConfigKey {
  std::string_view name;
  std::string_view alias;
  bool needs_restart;
  bool nullable;  ///< The empty text clears it, and so does a batch's null.
  Json (*read)(const OwConfig&);
  ConfigResult<void> (*write)(OwConfig&, std::string_view value);
  /// Copies the stored field. What `read` gives does not always say what that was.
  void (*restore)(OwConfig&, const OwConfig& earlier);
};

/// Null for an unknown name.
const ConfigKey* config_key_from_name(std::string_view name);

/// Fails with "luci_port_conflict" when two of the engine's ports are equal.
ConfigResult<void> check_port_conflicts(const OwConfig& config);

/// The display key of a proxy mode, for an event.
std::string mode_label_key(std::string_view mode);
bool is_proxy_mode_word(std::string_view mode);

/// 1 to 65535, with white space around it and a "+" before it allowed.
TextResult<uint16_t> parse_port(std::string_view text);

}  // namespace nimbo
