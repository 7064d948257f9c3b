#pragma once

#include <string>

namespace nimbo {

/// Ends the engines that a killed daemon has left running: SIGTERM, and shortly after SIGKILL.
/// Then removes the routing rules that they had no time to.
void kill_stale_engine(const std::string& data_dir);

}  // namespace nimbo
