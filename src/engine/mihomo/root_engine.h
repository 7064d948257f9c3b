#pragma once

// An engine that the root helper runs is known by its process id and its log file alone.

#include "engine/mihomo/mihomo_engine.h"

namespace nimbo {

/// How a line of that log appears in the output ring.
std::string tun_log_line(std::string_view raw_line);

/// Copies the log's lines into the ring, until the process is gone.
std::jthread spawn_root_watcher(MihomoEngine& engine, pid_t pid, std::string log_path);

/// Asks the helper to end the engine. A failure is only logged.
void write_stop_file(const std::string& path);

/// Whether the engine was gone within `timeout`.
bool stop_tun_root_process(const RootEngine& root, Millis timeout);

}  // namespace nimbo
