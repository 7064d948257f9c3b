#pragma once

// Noticing that the child has ended, and telling the state, the crash circuit and telemetry.

#include "engine/mihomo/mihomo_engine.h"

namespace nimbo {

/// Watches the present child until it ends, is stopped or is replaced. Needs the lock.
std::jthread spawn_exit_watcher(MihomoEngine& engine);

/// The same look, for the time before there is a watcher. Gives how the child ended, if it has.
/// Takes the lock itself.
std::optional<std::string> notice_exit_during_tun_validation(MihomoEngine& engine, Instant since);

}  // namespace nimbo
