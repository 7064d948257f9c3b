#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/guarded.h"
#include "base/result.h"
#include "engine/engine_error.h"
#include "engine/engine_state.h"
#include "engine/engine_type.h"
#include "engine/progress_wait.h"
#include "engine/start_params.h"

namespace nimbo {

struct EngineContext;
struct GeneratorOptions;
struct MihomoEngine;
struct StandardNode;

/// Only the main engine's start and stop are published in `EngineContext::tun_active`.
enum class EngineRole { Main, PreProxy };

/// Starts, watches, steers and stops one engine process. Every call blocks until it is done, and
/// any may have to wait for a start that is being prepared. Thread-safe, except that
/// `switch_engine` needs the manager to itself.
class EngineManager {
 public:
  /// For the first of `available_engines`. Starts no thread and opens nothing.
  explicit EngineManager(EngineContext& context, EngineRole role = EngineRole::Main);
  /// Kills the engine, unless it runs detached or through the root helper.
  ~EngineManager();

  /// For a chosen kind: `ConfigError` when the build lacks it.
  static EngineResult<std::unique_ptr<EngineManager>> create(EngineType kind,
                                                             EngineContext& context,
                                                             EngineRole role = EngineRole::Main);

  EngineType engine_type() const { return engine_type_; }
  EngineState get_state() const;
  /// The processor time that the engine process has used, for telling a slow engine from a hung
  /// one; nothing while there is none.
  std::optional<Millis> engine_cpu_time() const;
  /// The same beyond what the engine uses whatever it is waited for (its traffic, other processes'
  /// polls), for a wait for its work on one thing. While the source lives, the engine's use is not
  /// taken for steady. The manager must outlive it.
  ProgressSource engine_work() const;
  /// Returns once the engine's controller at `port` answers for its configuration: at once, asking
  /// nothing, where it has answered there since the last start was asked for, for the start and
  /// its callers share one wait; otherwise by polling within `bound`, kept while the engine works,
  /// until `give_up`, asked between two polls, or `stop` ends it. Fails with the wait's own words.
  TextResult<void> await_controller(uint16_t port, ProgressBound bound, Millis poll,
                                    const std::function<bool()>& give_up = {},
                                    std::stop_token stop = {}) const;
  /// Asks the executable of the last start, which costs a process. Nothing before the first start.
  std::optional<std::string> engine_version() const;

  /// Campus servers appear under their resolved addresses; refresh those first. The controller
  /// asks for the process's secret, whatever `options` say.
  EngineResult<std::string> generate_config_for_type(EngineType kind,
                                                     std::span<const StandardNode> nodes,
                                                     const GeneratorOptions& options) const;

  EngineResult<void> start_with_nodes(std::span<const StandardNode> nodes,
                                      const std::string& binary, const std::string& data_dir,
                                      uint16_t api_port, const GeneratorOptions& options);
  /// The same with the `config` that `options` made.
  EngineResult<void> start_with_config(std::string config, const std::string& binary,
                                       const std::string& data_dir, uint16_t api_port,
                                       const GeneratorOptions& options);

  /// The engine's reason for refusing `config`, asked of `binary` without a start, which costs a
  /// short process and binds no port. Nothing when it takes the configuration, or cannot be asked
  /// within `limit` (or the engine's own limit, if shorter).
  std::optional<std::string> config_refusal(const std::string& config, const std::string& binary,
                                            const std::string& data_dir, Millis limit) const;

  /// Whether a failed start tells the engine's refusal of its document in `recent_output`, as its
  /// test would: but for a TUN start through the root helper, which reads the engine's words only
  /// once it answers.
  bool start_tells_refusal(bool tun) const;

  /// Returns once the engine holds its ports and its controller answers. It ends every other
  /// process of the same executable, and does not ask the crash circuit. `AlreadyRunning` while an
  /// engine starts, runs or stops.
  EngineResult<void> start(const EngineStartParams& params);

  /// Cannot fail: an engine that ignores SIGTERM is killed. Also clears a failure.
  void stop();

  /// Turns `Idle` into a failed start, for a caller that stopped the engine and could not bring it
  /// back. Any other state stays.
  void mark_start_failed(std::string detail);

  EngineResult<void> switch_engine(EngineType kind);

  /// The newest lines that the engine printed, since its last start began; oldest first.
  std::vector<std::string> recent_output(size_t count) const;

  // These two go to the controller of the last start or, without one, to the port hint. After a
  // failure they give `NotRunning` and send nothing.

  /// Selects the node in the main group, and in the UDP relay group if that has it.
  EngineResult<void> select_node(std::string_view node);
  EngineResult<void> set_mode(std::string_view mode);

 private:
  /// The controller's port; nothing for a kind of engine that has none.
  EngineResult<std::optional<uint16_t>> require_running() const;
  EngineResult<void> select_in_groups(std::string_view node);

  EngineContext& context_;
  const EngineRole role_;
  EngineType engine_type_;
  std::unique_ptr<MihomoEngine> engine_;
  Guarded<std::string> last_data_dir_;
};

}  // namespace nimbo
