#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.h"
#include "base/result.h"
#include "panel/middleware.h"
#include "panel/sspanel_config.h"

namespace nimbo {

/// What the operator's settings say about talking to the panel. The settings loader writes it;
/// each panel client takes a copy when it is built. Thread-safe.
class PanelSettings {
 public:
  /// Stores both texts unchecked.
  void set_middleware_config(std::string key, std::string path);

  /// Fails with "config_parse_failed", and the previous record then stays in force.
  Result<void> set_sspanel_metron_config(std::string_view json);

  MiddlewareConfig middleware() const;
  std::optional<SSPanelMetronConfig> sspanel_config() const;

 private:
  Guarded<MiddlewareConfig> middleware_;
  Guarded<std::optional<SSPanelMetronConfig>> sspanel_config_;
};

}  // namespace nimbo
