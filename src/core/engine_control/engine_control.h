#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/file_memo.h"
#include "base/guarded.h"
#include "base/json_fwd.h"
#include "base/result.h"
#include "core/engine_control/connections.h"
#include "core/engine_control/engine_session.h"
#include "core/engine_control/engine_status.h"
#include "core/engine_control/engine_verdicts.h"
#include "core/engine_control/pending_nodes.h"
#include "core/engine_control/refusals.h"
#include "engine/engine_manager.h"
#include "engine/engine_timings.h"

namespace nimbo {

/// What `EngineControl::engine_version` says when no executable tells its version.
inline constexpr std::string_view kUnknownEngineVersion = "0.1.0";

class Account;
struct AppSettings;
class GroupSelections;
class HttpBridge;
class NodeFaults;
class PreProxy;
class RemoteRules;
class Settings;

/// The components that engine control works with. All must outlive it.
struct EngineControlPeers {
  EngineContext& engines;
  const Settings& settings;
  UiPrefsStore& ui_prefs;
  PreProxy& pre_proxy;
  RemoteRules& remote_rules;
  const Account& account;
  GroupSelections& selections;
  NodeFaults& faults;
};

/// Whether a reload failed because the engine would not load the document, which it would refuse
/// again, rather than because it could not be asked. A refusal is "engine_reload_failed" with the
/// status and the reason; "engine_reload_dropped" is a document on which the controller closed the
/// connection unanswered, with the reason where the settling found one.
bool reload_refused(const CoreError& error);

/// What became of a choice of a node that waited to be judged.
struct WaitingNodeJudged {
  enum class Outcome {
    NotWaiting,  ///< The engine runs it, or knows it not: a choice like any other.
    Joined,      ///< The engine took it, and runs it now.
    Refused,     ///< The engine refused it, as it waited or before; `reason` is its own, with
                 ///< secrets masked.
    Undecided,   ///< It could not be judged or brought in, and waits on.
  };
  Outcome outcome = Outcome::NotWaiting;
  std::string reason;
};

/// Starts, steers and stops the main engine. Calls block until they are done. Thread-safe.
///
/// Order of locks: the engine-operation lock first, then any one of the session's, the standby
/// state's and those of the peers. Each public call that touches the manager holds the first
/// throughout, so operations never overlap and a status is never that of half a restart. No other
/// lock of its own is held across a network call or a child process. What the polls ask for never
/// waits for an operation: the engine's kind and version, the controller's port and its hint.
class EngineControl {
 public:
  /// Starts no thread and opens nothing.
  EngineControl(std::string_view data_dir, EngineControlPeers peers,
                EngineControlTimings timings = {});
  ~EngineControl();

  /// Is told what each start or reload leaves out of its configuration because the engine refused
  /// it. Set it before the first operation.
  void set_left_out_sink(LeftOutSink sink) { left_out_sink_ = std::move(sink); }

  const EngineControlTimings& timings() const { return timings_; }
  /// The running engine's work, for the waits that it keeps going while it works; it reads
  /// nothing while this process runs no engine.
  ProgressSource engine_progress() const { return manager_.engine_work(); }
  /// Returns once our engine's controller answers, as `EngineManager::await_controller` says: at
  /// once after the start that saw it answer.
  TextResult<void> await_controller(ProgressBound bound, Millis poll,
                                    const std::function<bool()>& give_up = {}) const {
    return manager_.await_controller(session().api_port, bound, poll, give_up);
  }

  /// A copy. After a start, it has the ports that were really taken.
  EngineSession session() const { return session_.get(); }
  /// The session's, or else the hint. Nothing need answer there.
  uint16_t controller_port() const { return port_or_hint(session_.lock()->api_port); }
  /// That of the last start, or of the first engine built in before one.
  EngineType current_engine_kind() const { return engine_kind_; }
  /// The status, failed or not, once an operation under way has ended.
  EngineStatusReport engine_failure_from_state() const;
  /// The same, but nothing at once while an operation is under way.
  std::optional<EngineStatusReport> status_between_operations() const;
  /// Never empty. Costs a process, once for each executable. `installed` is the executable to ask
  /// when this process has started none.
  std::string engine_version(const std::optional<std::string>& installed = std::nullopt) const;
  /// What the running engine holds of the node list; nothing runs without an engine. Never waits
  /// for an operation.
  NodesInEngine nodes_in_engine() const { return nodes_in_engine_.get(); }
  /// The engine's own directory, created if it can be.
  std::string ensure_engine_work_dir(EngineType kind) const;

  // Starting and stopping.

  /// When the nodes that a start leaves to be judged are: at once, or once its caller has brought
  /// up the rest of the proxy and calls `judge_held_nodes`. On a router's processor the judging
  /// would hold up the firewall and dnsmasq, and with them the household. A start that holds them
  /// leaves `restore_saved_choices` to its caller too.
  enum class PendingJudging { AtOnce, Held };

  /// Replaces a standby engine. A busy port gives way to one of the next 40. `nodes` may be empty
  /// when a custom exit is selected.
  Result<void> engine_start_exclusive(std::vector<StandardNode> nodes, std::string binary_path,
                                      uint16_t port, uint16_t api_port, bool tun,
                                      PendingJudging judging = PendingJudging::AtOnce);
  /// Begins the judging of the nodes that a start held; nothing when it held none.
  void judge_held_nodes();
  /// Stops this process's engine, standby or not. The reload that brings in the nodes that waited
  /// gives way to it.
  void engine_stop();
  /// Asks the judging of the nodes that wait, and their reload, to end, and returns at once: for a
  /// stop that is to come, which would otherwise wait for them.
  void give_up_judging();
  /// The same for a stop that is to come after other work; and where their reload has the engine
  /// read their document, stops the engine at once: it would read on for nothing, and take the
  /// router's processor from that work.
  void wind_down();
  /// A stop that the user asked for: it also voids a health check and the fault notice.
  void engine_stop_and_clear_notice();
  /// A failure after the stop leaves the status `Failed`.
  Result<void> engine_restart();
  /// Also kills the processes of every executable in the engines directory. Keeps a failure.
  void engine_force_cleanup();

  // Changing a running engine.

  /// False when no engine, or only a standby engine, is there to take the configuration.
  Result<bool> engine_hot_reload(bool tun_enabled);
  /// As the reload, after replacing the nodes; they stay even when it fails. Refuses an empty list.
  Result<bool> set_nodes(std::vector<StandardNode> nodes);
  /// After a failure of these two, the session holds the earlier choice.
  Result<void> select_node(const std::string& name);
  /// A choice of a node that waits to be judged: the engine judges it alone, ahead of the rest,
  /// and a reload brings it in once it is taken. The rest wait on. Switches nothing.
  WaitingNodeJudged judge_chosen_node(const std::string& name);
  Result<ProxyMode> engine_set_mode(std::string_view mode_text);
  /// Returns how many of the saved choices the engine took. The first replay after a start takes
  /// the groups from the list that the start read.
  size_t replay_group_selections();
  /// Cleans the saved choices against the engine's list and replays them, from one reading of it;
  /// returns how many the engine took. A saved choice of a node that still waits to be judged is
  /// kept. A start does it, unless it holds its pending nodes: its caller then brings up the
  /// household first, for on a router's processor the engine takes seconds to write a list of
  /// thousands of nodes, and this process to read it.
  size_t restore_saved_choices();
  /// Brings a running engine up to date when the campus mappings have changed.
  void apply_campus_network(const AppSettings& settings);

  // Settings for the next configuration. A port or group id of 0, or a blank text, unsets one.

  void set_run_mode(std::string_view run_mode);
  void set_proxy_ipv6(bool enabled);
  void set_redir_port(uint16_t port);
  void set_tproxy_port(uint16_t port);
  void set_dns_listen_port(uint16_t port);
  void set_engine_subprocess_gid(uint32_t gid);
  void set_dns_config_json(std::string_view json);
  void set_selected_node(std::string_view name);
  /// Also stored in the preferences.
  void set_allow_lan(bool allowed);
  /// Where another process's engine has its controller. Ignored when 0, while our own runs, or
  /// while an operation is under way, which chooses the ports itself.
  void set_api_port_hint(uint16_t port);
  /// Drops the nodes and the selection, which belong to an account.
  void forget_nodes();

  // The engine of another process. Port 0 stands for the hint.

  Result<void> clash_api_select_at(uint16_t port, const std::string& group,
                                   const std::string& node);
  Result<void> clash_api_set_mode_at(uint16_t port, std::string_view mode_text);
  Result<ConnectionsSnapshot> clash_api_connections_at(uint16_t port) const;

  // The standby engine: it serves speed tests while no real one runs, and stops when idle.

  /// The controller of this process's engine, or of the one at the hint; 0 when there is none.
  uint16_t running_engine_api_port() const;
  /// The same, unless that engine is seen to know none of the first `nodes`.
  std::optional<uint16_t> standby_engine_serves_nodes(std::span<const StandardNode> nodes) const;
  /// The controller of an engine that can test `nodes`, started now if need be. Without `nodes`,
  /// or for a single one of theirs, it runs the session's or else `last_fetched`.
  Result<uint16_t> standby_engine_start(std::vector<StandardNode> nodes,
                                        std::vector<StandardNode> last_fetched = {});
  /// Stops the engine only when it is a standby one, and forgets its controller's port.
  void standby_stop_if_active();
  /// A standby engine is not idle between these two.
  void speed_test_began();
  void speed_test_ended();

 private:
  class StartSequence;

  struct StartRequest {
    std::shared_ptr<const std::vector<StandardNode>> nodes;
    std::string binary_path;
    uint16_t port = 0;
    uint16_t api_port = 0;
    bool tun = false;
    bool loopback_only = false;  ///< For a standby engine: it takes no traffic from the LAN.
    PendingJudging judging = PendingJudging::AtOnce;
  };

  struct StandbyState {
    bool active = false;
    Instant last_use;
    uint32_t in_flight = 0;
  };

  uint16_t port_or_hint(uint16_t port) const;
  void save_ui_prefs();
  /// With `keep_list`, the list read serves the next replay, and spares the next change of mode
  /// its cleanup. The choices of the `waiting` nodes are kept.
  size_t restore_saved_choices(bool keep_list, std::span<const std::string> waiting);

  // All below need the engine-operation lock.

  EngineStatusReport status() const;
  Result<void> engine_start(StartRequest request);
  Result<void> engine_start_replacing_standby(StartRequest request);
  void stop();
  Result<void> restart();
  void force_cleanup();
  Result<void> check_crash_circuit() const;

  /// The options that follow from the session and the settings; without exits and pre-proxy.
  GeneratorOptions generator_options(const EngineSession& session, EngineType kind) const;
  void refresh_campus_verdicts(std::span<const StandardNode> nodes);
  void adopt_running_mode();
  /// With `defer`, the nodes that the engine has not judged wait, and join by a later reload.
  /// Once `stop` is requested, the engine is no longer waited for.
  Result<bool> hot_reload(bool tun_enabled, bool defer = true, std::stop_token stop = {});
  /// One `anew`, as for another list of nodes, tells the sink again of all that it leaves out.
  Result<bool> reload_document(bool tun_enabled, bool defer, bool anew, std::stop_token stop = {});
  Result<std::string> regenerate_engine_config(bool tun_enabled, const LeftOutParts& left_out = {});
  void apply_campus_change(std::string_view reason);

  Result<void> switch_node(const std::string& name, const std::optional<std::string>& previous);
  /// How an engine without a controller takes a change. `first_node` goes to the head of the list.
  Result<void> engine_restart_with_nodes(const std::optional<std::string>& first_node);

  /// Tells the sink what the engine runs without, but for what it was told of already since the
  /// last start, or the last reload `anew`, which the nodes that waited do not make.
  void tell_left_out(std::span<const LeftOut> left_out, bool udp_group_emptied, bool anew);
  /// After a start or reload that the engine took without the nodes that `left_out` names, of
  /// which the `pending` wait to be judged.
  void count_nodes_in_engine(const LeftOutParts& left_out, std::span<const PendingNode> pending);
  /// Stops any judging before it; then the `pending` nodes are judged on a thread of their own,
  /// and join by a reload once they are. Held, they wait for `judge_held_nodes`.
  void judge_later(std::vector<PendingNode> pending,
                   PendingJudging judging = PendingJudging::AtOnce);
  /// Ends the judging of pending nodes, if any, and waits for its thread. Returns the nodes that
  /// it had not brought into the engine yet.
  std::vector<PendingNode> stop_judging();
  /// The judging's thread: the engine `binary` judges, unheard once `stop` is requested.
  void join_pending(const std::vector<PendingNode>& pending, const std::string& binary,
                    const std::string& work_dir, std::stop_token stop);
  /// Whether rounds of judging by the engine `binary` brought a verdict on every one of `pending`:
  /// they go on, after a pause that grows while they judge nothing, until a stop comes or the list
  /// no longer has them.
  bool judge_all(const std::vector<PendingNode>& pending, const std::string& binary,
                 const std::string& work_dir, std::stop_token stop);
  /// Drops the nodes that wait, which nothing will judge or bring in any more, from those that
  /// `nodes_in_engine` counts as pending.
  void forget_pending();
  /// Whether the session's node list still has every one of `pending`: a reload that failed may
  /// have left another list there.
  bool still_listed(std::span<const PendingNode> pending) const;

  uint16_t answering_api_port() const;
  std::optional<uint16_t> port_serving(std::span<const StandardNode> nodes) const;
  void mark_standby();
  void standby_engine_stop();
  /// Takes the lock for each look.
  void watch_standby(std::stop_token stop);

  const std::string data_dir_;
  const EngineControlPeers peers_;
  const EngineControlTimings timings_;
  LeftOutSink left_out_sink_;
  Guarded<EngineSession> session_;
  Guarded<StandbyState> standby_;
  Guarded<NodesInEngine> nodes_in_engine_;
  /// The engine's list as the last start read it, for the first replay after it; gone with any
  /// start, stop or reload.
  Guarded<std::shared_ptr<const Json>> start_list_;
  mutable FileMemo<std::optional<std::string>> bundled_version_;
  mutable FileMemo<std::optional<std::string>> started_version_;
  std::atomic<EngineType> engine_kind_;  ///< The manager's, for those who do not take the lock.

  mutable std::mutex engine_op_lock_;  ///< Guards all below.
  EngineManager manager_;
  EngineVerdicts verdicts_;
  std::unique_ptr<HttpBridge> http_bridge_;
  std::jthread warp_probe_;
  /// What the sink was told of, for the engine that runs: the engine's reason for each item.
  std::map<std::string, std::string> told_left_out_;
  std::vector<PendingNode>
      pending_;                 ///< That the judging below, or a held one, has yet to bring in.
  std::jthread pending_judge_;  ///< Judges the nodes that wait, then takes the lock to reload.
  /// That of the thread above, for a stop that would wait for the lock behind its reload.
  Guarded<std::stop_source> judging_stop_;
  std::atomic<bool> joining_ = false;  ///< While that reload is under way.
  bool standby_watched_ = false;
  std::jthread standby_watchdog_;  ///< Last, so that it ends first.
};

}  // namespace nimbo
