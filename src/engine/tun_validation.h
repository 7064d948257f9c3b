#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/engine_timings.h"

namespace nimbo {

/// An engine that was just started in TUN mode.
struct TunSubject {
  std::string_view label;
  uint16_t api_port = 0;
  /// All that it has printed.
  std::function<std::vector<std::string>()> output;
  /// How it ended, once it has. Empty for an engine that is not our child.
  std::function<std::optional<std::string>()> exit_detail;
};

/// An engine without its interface still answers on its controller, so this waits until it reports
/// TUN as on and the kernel knows the interface. Gives that interface's name, or one of
/// "engine_tun_error: ...", "process_exited(...)", "engine_reports_tun_disabled(...)" and
/// "tun_iface_not_up(...)".
TextResult<std::string> validate_tun(const TunSubject& engine, const EngineTimings& timings);

inline bool is_process_exited_detail(std::string_view detail) {
  return detail.starts_with("process_exited(");
}

}  // namespace nimbo
