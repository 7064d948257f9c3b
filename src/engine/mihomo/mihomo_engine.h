#pragma once

// What is known of one manager's engine. The other files of this folder move it from state to
// state.

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "engine/engine_context.h"
#include "engine/engine_error.h"
#include "engine/engine_process.h"
#include "engine/engine_state.h"
#include "engine/output_ring.h"
#include "engine/start_params.h"
#include "engine/steady_use.h"

namespace nimbo {

inline constexpr std::string_view kMihomo = "mihomo";

using EngineLock = std::unique_lock<std::mutex>;

/// An engine that the root helper runs. It is not our child, and we may not signal it.
struct RootEngine {
  pid_t pid = 0;
  std::string stop_file;  ///< The helper ends the engine when this appears.
};

/// What is kept of a start's parameters: not the configuration, which can take megabytes.
struct LastStart {
  explicit LastStart(const EngineStartParams& params)
      : binary(params.binary), api_port(params.api_port), tun(params.tun) {}

  std::string binary;
  uint16_t api_port;
  bool tun;
};

struct MihomoEngine {
  explicit MihomoEngine(EngineContext& shared) : context(shared), timings(shared.timings) {}

  /// Enters the error state with `StartFailed`, and gives the start's error. Needs the lock.
  std::unexpected<EngineError> fail_start(const std::string& detail) {
    state = EngineFailure{EngineFailure::Kind::StartFailed, detail};
    return fail_engine(EngineError::Kind::StartFailed, detail);
  }

  /// Kills and forgets the child, if there is one. Needs the lock.
  IoResult<void> kill_child() {
    const std::unique_ptr<EngineProcess> process = std::move(child);
    return process ? process->kill() : IoResult<void>();
  }

  /// Releases the lock before it joins the previous watcher, which may be waiting for it.
  void replace_watcher(EngineLock lock, std::jthread next) {
    std::swap(watcher, next);
    lock.unlock();
  }

  EngineContext& context;
  const EngineTimings& timings;
  OutputRing output;

  std::mutex mutex;  ///< Guards all below.
  EngineState state;
  std::optional<LastStart> last_start;
  std::unique_ptr<EngineProcess> child;
  uint64_t spawn_generation = 0;  ///< Tells a watcher whether `child` is still the one it watches.
  std::optional<RootEngine> root;
  /// The port at which the running engine's controller has answered since the last start was
  /// asked for: the start's callers ask it nothing more. Cleared by each start, including one that
  /// finds the engine running and keeps it.
  std::optional<uint16_t> answered_port;
  SteadyUse steady_use;  ///< The child's, noted by its watcher.
  std::jthread watcher;  ///< Last, so that it ends first.
};

/// The engine's reason for refusing `params.config`, asked without a start and without touching the
/// state; nothing when it takes it, or cannot be asked within `limit` or the engine's own limit.
std::optional<std::string> judge_mihomo_config(MihomoEngine& engine,
                                               const EngineStartParams& params, Millis limit);

/// Whether a start goes through the root helper: TUN without root. That engine is no child of ours,
/// and its words are read only once its controller answers.
bool starts_through_root_helper(bool tun);

/// On success the state is `Running`. A failure may leave it at `Starting`.
EngineResult<void> start_mihomo(MihomoEngine& engine, const EngineStartParams& params);

/// Ends the engine, its own child or the root helper's, and joins its watcher. The state ends
/// `Idle` unless a start began meanwhile.
void stop_mihomo(MihomoEngine& engine);

}  // namespace nimbo
