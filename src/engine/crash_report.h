#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace nimbo {

/// An engine's exit that nobody asked for.
struct EngineCrash {
  std::string_view engine_name;
  int exit_code = 0;
  Seconds uptime{};
  std::string state_before;
  std::vector<std::string> tail;  ///< Its last lines of output.
};

/// Leaves the very last lines as breadcrumbs for the next report.
void add_crash_tail_breadcrumbs(const EngineCrash& crash);

/// Sends an error report, and has the facts ride along on later ones.
void report_engine_crash(const EngineCrash& crash);

}  // namespace nimbo
