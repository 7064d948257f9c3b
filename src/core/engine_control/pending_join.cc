// EngineControl: the nodes that a start or a reload left to be judged, and their reload.

#include <sys/resource.h>

#include <algorithm>
#include <functional>
#include <set>

#include "core/engine_control/engine_control.h"
#include "core/engine_control/pending_nodes.h"
#include "core/engine_control/refusal_probes.h"
#include "core/groups/group_selections.h"
#include "log/log.h"
#include "log/thread.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::engine"};

constexpr Millis kLockPoll = 50ms;  ///< Between looks at the engine-operation lock.
/// The least priority: on a router the judging's engines would take the processor from the
/// household's traffic and from the daemon's own work.
constexpr int kJudgingNice = 19;

/// Runs `judging` on a thread of its own at the least priority, and waits for it: what comes
/// after it on this thread, the reload under the engine-operation lock, keeps this one's.
bool at_least_priority(std::move_only_function<bool()> judging) {
  bool judged = false;
  start_thread("nimbo-judging", [&](std::stop_token) {
    // Linux keeps a nice value for each thread, which the processes that it starts take.
    std::ignore = setpriority(PRIO_PROCESS, 0, kJudgingNice);
    judged = judging();
  }).join();
  return judged;
}

}  // namespace

bool EngineControl::still_listed(std::span<const PendingNode> pending) const {
  const EngineSession current = session();
  if (!current.nodes) return false;
  std::set<std::string_view> names;
  for (const StandardNode& node : *current.nodes) names.insert(node.name);
  return std::ranges::all_of(pending,
                             [&](const PendingNode& node) { return names.contains(node.name); });
}

void EngineControl::count_nodes_in_engine(const LeftOutParts& left_out,
                                          std::span<const PendingNode> pending) {
  const EngineSession current = session();
  std::set<std::string_view> gone(left_out.nodes.begin(), left_out.nodes.end());
  gone.insert(left_out.pending_nodes.begin(), left_out.pending_nodes.end());
  NodesInEngine held;
  if (current.nodes) {
    for (const StandardNode& node : *current.nodes) held.running += !gone.contains(node.name);
  }
  for (const PendingNode& node : pending) held.pending.push_back(node.name);
  nodes_in_engine_.set(std::move(held));
}

void EngineControl::judge_later(std::vector<PendingNode> pending, PendingJudging judging) {
  stop_judging();
  if (pending.empty()) return;
  pending_ = pending;
  if (judging == PendingJudging::Held) return;
  std::string binary = session().binary_path.value_or("");
  std::string work_dir = ensure_engine_work_dir(manager_.engine_type());
  pending_judge_ = start_thread("nimbo-node-judge",
                                [this, pending = std::move(pending), binary = std::move(binary),
                                 work_dir = std::move(work_dir)](std::stop_token stop) {
                                  join_pending(pending, binary, work_dir, stop);
                                });
  judging_stop_.set(pending_judge_.get_stop_source());
}

void EngineControl::judge_held_nodes() {
  const std::lock_guard lock(engine_op_lock_);
  if (!pending_judge_.joinable()) judge_later(stop_judging());
}

std::vector<PendingNode> EngineControl::stop_judging() {
  pending_judge_.request_stop();
  if (pending_judge_.joinable()) pending_judge_.join();
  pending_judge_ = {};
  return std::exchange(pending_, {});
}

void EngineControl::forget_pending() {
  pending_.clear();
  nodes_in_engine_.lock()->pending.clear();
}

bool EngineControl::judge_all(const std::vector<PendingNode>& pending, const std::string& binary,
                              const std::string& work_dir, std::stop_token stop) {
  size_t unjudged = pending.size();
  for (int idle = 0;;) {
    // Each round has judges of its own: its judging engine ends with it, and holds no memory on a
    // router while the next round waits.
    const bool judged =
        judge_pending(pending,
                      {.probe = engine_probe(binary, work_dir, stop),
                       .nodes = node_probe(binary, work_dir, timings_.judge_ready, stop),
                       .verdicts = &verdicts_},
                      Clock::now() + timings_.refusals);
    // What the engine said holds, however far the round came.
    verdicts_.save();
    if (judged) return true;
    const size_t left = unjudged_count(pending, verdicts_);
    idle = left < std::exchange(unjudged, left) ? 0 : idle + 1;
    const Millis pause = timings_.pending_retry.after(idle + 1);
    if (idle > 0)
      LOG_WARN(kLog, "[NimboCore] 待判定节点本轮未能判定，{}ms 后再试 未判定={} 连续={}",
               pause.count(), left, idle);
    if (!sleep_for(pause, stop) || !still_listed(pending)) return false;
  }
}

void EngineControl::join_pending(const std::vector<PendingNode>& pending, const std::string& binary,
                                 const std::string& work_dir, std::stop_token stop) {
  LOG_INFO(kLog, "[NimboCore] 开始判定待判定节点 共={}", pending.size());
  // The judging engine ends with its round, before the reload: a router has no memory for both.
  // Judging ends early only for a stop or a list without them, which the reload below sees.
  const bool judged = at_least_priority([&] { return judge_all(pending, binary, work_dir, stop); });
  if (!judged && stop.stop_requested()) return;
  for (int tries = 1;; ++tries) {
    std::unique_lock lock(engine_op_lock_, std::defer_lock);
    // Whoever holds the lock may be waiting for this thread to end.
    while (!lock.try_lock()) {
      if (!sleep_for(kLockPoll, stop)) return;
    }
    if (stop.stop_requested()) return;
    if (!still_listed(pending)) {
      LOG_INFO(kLog, "[NimboCore] 节点列表已更换，待判定节点不再加入");
      return forget_pending();
    }
    LOG_INFO(kLog, "[NimboCore] 待判定节点判定完毕，热重载加入引擎 节点={}", pending.size());
    // A stop gives up the reload, so as not to wait for it under the lock.
    joining_ = true;
    const Result<bool> reloaded = hot_reload(session().tun_enabled, /*defer=*/false, stop);
    joining_ = false;
    if (stop.stop_requested()) return;
    if (reloaded) {
      // Under the lock, which whoever stops this thread takes first. Where no engine ran to take
      // them, none will. The list read for the replay below takes a router seconds, in which
      // they already run.
      forget_pending();
      LOG_INFO(kLog, "[NimboCore] 待判定节点已判定，热重载加入引擎 节点={}", pending.size());
      // The choices that waited for these nodes apply now, and those of the nodes that the
      // engine refused go.
      if (*reloaded) restore_saved_choices();
      return;
    }
    LOG_WARN(kLog, "[NimboCore] 待判定节点加入引擎的热重载失败 tries={} error={}", tries,
             reloaded.error());
    // The engine would refuse the same document again.
    if (reload_refused(reloaded.error())) return forget_pending();
    lock.unlock();
    if (!sleep_for(timings_.pending_retry.after(tries), stop)) return;
  }
}

}  // namespace nimbo
