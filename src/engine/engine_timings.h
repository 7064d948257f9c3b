#pragma once

// Every wait and limit of an engine's start, run, reload and stop, for the manager, engine control
// and the daemon alike. A wait for the engine's own work is a `ProgressBound`: its patience is the
// time that an idle or hung engine is given, as on a fast machine, and it is kept past that while
// the engine still uses the processor, up to a ceiling. At a twentieth of one core of a 2 GHz
// server, the engine takes about a minute to load 3,000 nodes and open its controller; a ceiling of
// five minutes leaves room for a router slower still, and yet ends an engine that spins forever.

#include <algorithm>

#include "base/clock.h"
#include "engine/progress_wait.h"

namespace nimbo {

/// A pause between tries that doubles after each one that failed, from `first` up to `longest`.
struct GrowingPause {
  Millis first;
  Millis longest;

  /// Before the next try, once `failures` (at least one) have failed in a row.
  constexpr Millis after(int failures) const {
    Millis pause = first;
    for (int n = 1; n < failures && pause < longest; ++n) pause *= 2;
    return std::min(pause, longest);
  }
};

/// The engine manager's.
struct EngineTimings {
  Millis poll = 200ms;  ///< Between two looks at an engine that is starting.

  // Clearing the way.
  Millis stale_exit = 300ms;   ///< For leftover engines to heed SIGTERM.
  Millis forced_exit = 500ms;  ///< For them to vanish after SIGKILL.
  Millis port_poll = 300ms;    ///< Between the ten looks at a busy port.

  // Starting.
  Millis config_write = 10s;
  /// For the engine to judge a configuration without starting.
  ProgressBound config_test{.patience = 10s, .ceiling = 120s};
  Millis survival = 1s;  ///< A new process must live this long.
  Millis tun_survival = 800ms;
  Millis retry_pause = 1s;
  /// For a new engine's controller to answer.
  ProgressBound controller_ready{.patience = 30s, .ceiling = 300s};
  Millis controller_slice = 1s;  ///< How often that wait checks that the process still lives.
  /// For the engine to open its ports once its controller answers.
  ProgressBound port_ownership{.patience = 3s, .ceiling = 60s};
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

/// Engine control's, and the daemon's around a start.
struct EngineControlTimings {
  Millis hang = 75s;            ///< A start that takes this long is reported.
  Millis ports_settle = 300ms;  ///< Between a stop and a start on other ports.
  /// For the controller to answer once the manager has started the engine.
  ProgressBound controller_ready{.patience = 5s, .ceiling = 60s};
  Millis refusals = 30s;  ///< For leaving out what the engine refuses, at a start or a reload.
  /// For the controller of an engine that judges nodes to answer; without it each document of
  /// nodes is tested alone.
  ProgressBound judge_ready{.patience = 5s, .ceiling = 60s};
  /// For the engine to take a new configuration through its controller.
  ProgressBound reload{.patience = 15s, .ceiling = 300s};
  /// Between the rounds of judging of the nodes that wait and the reloads that bring them in, while
  /// they fail: a router that was busy gets them soon, and one whose engine stays odd is asked
  /// about them every few minutes, for as long as they are listed.
  GrowingPause pending_retry{.first = 5s, .longest = 5min};
  /// For the daemon, before it puts back the mode and the selection. The proxy starts without
  /// them, and the node's health check waits for the controller however long it takes.
  ProgressBound controller_for_choices{.patience = 30s, .ceiling = 60s};
  Millis controller_poll = 200ms;  ///< Between two looks at a controller that does not answer yet.
  /// For the engine to name the members of its main group; without an answer the daemon keeps the
  /// node that it chose.
  Millis group_answer = 3s;
  Millis standby_check = 20s;
  Millis standby_idle = 300s;
};

}  // namespace nimbo
