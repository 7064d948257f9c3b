#pragma once

// SIGTERM, SIGINT and SIGHUP ask the daemon to stop. The request is process-wide and final.

#include "base/clock.h"

namespace nimbo {

void watch_stop_signals();
bool stop_signalled();

/// Returns at once when a stop is, or has been, signalled.
void sleep_or_wake(Seconds duration);

}  // namespace nimbo
