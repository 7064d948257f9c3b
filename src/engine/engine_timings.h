#pragma once

#include "base/clock.h"

namespace nimbo {

/// Every wait and limit in the supervision of an engine.
struct EngineTimings {
  Millis poll = 200ms;  ///< Between two looks at an engine that is starting.

  // Clearing the way.
  Millis stale_exit = 300ms;   ///< For leftover engines to heed SIGTERM.
  Millis forced_exit = 500ms;  ///< For them to vanish after SIGKILL.
  Millis port_poll = 300ms;    ///< Between the ten looks at a busy port.

  // Starting.
  Millis config_write = 10s;
  Millis config_test = 10s;  ///< For the engine to judge a configuration without starting.
  Millis survival = 1s;      ///< A new process must live this long.
  Millis tun_survival = 800ms;
  Millis retry_pause = 1s;
  Millis controller_ready = 30s;
  Millis controller_slice = 1s;  ///< How often that wait checks that the process still lives.
  Millis port_ownership = 3s;    ///< For the engine to open its ports once its controller answers.
  Millis tun_validation = 5s;
  Millis tun_interface = 1s;  ///< The least that the interface is waited for.

  // Running and stopping.
  Millis exit_poll = 500ms;
  Millis stable_run = 60s;  ///< A run this long closes the crash circuit.
  Millis stop_grace = 2s;   ///< From SIGTERM to SIGKILL.

  // An engine that the root helper runs.
  Millis helper_settle = 500ms;
  Millis root_poll = 1s;
  Millis root_stop = 3s;
};

}  // namespace nimbo
