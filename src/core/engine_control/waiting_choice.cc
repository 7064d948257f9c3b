// EngineControl: a node chosen while it waits to be judged.

#include <algorithm>

#include "base/redact.h"
#include "core/engine_control/engine_control.h"
#include "core/engine_control/pending_nodes.h"
#include "core/engine_control/refusal_probes.h"
#include "core/groups/group_selections.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::engine"};

using Outcome = WaitingNodeJudged::Outcome;

}  // namespace

WaitingNodeJudged EngineControl::judge_chosen_node(const std::string& name) {
  const std::lock_guard lock(engine_op_lock_);
  const auto chosen = std::ranges::find(pending_, name, &PendingNode::name);
  if (chosen == pending_.end()) return {};
  const PendingNode node = *chosen;
  LOG_INFO(kLog, "[NimboCore] 所选节点待判定，先于其余节点判定 node={}", name);

  // The judging of the rest shares the verdicts, and takes up where it stopped.
  std::vector<PendingNode> rest = stop_judging();
  const std::string binary = session().binary_path.value_or("");
  const std::string work_dir = ensure_engine_work_dir(manager_.engine_type());
  judge_pending(std::span(&node, 1),
                {.probe = engine_probe(binary, work_dir),
                 .nodes = node_probe(binary, work_dir, timings_.judge_ready),
                 .verdicts = &verdicts_},
                Clock::now() + timings_.refusals);
  verdicts_.save();
  const std::optional<NodeVerdict> verdict = verdicts_.node(node.content);
  if (!verdict || *verdict) {
    judge_later(std::move(rest));
    if (!verdict) return {.outcome = Outcome::Undecided};
    LOG_WARN(kLog, "[NimboCore] 所选待判定节点被引擎拒绝 node={} reason={}", name,
             redact_text(**verdict));
    return {.outcome = Outcome::Refused, .reason = redact_text(**verdict)};
  }

  // The reload runs the nodes that have a verdict, this one now among them, and leaves the rest
  // waiting as before. The list is the same: what it leaves out was told of already.
  const Result<bool> reloaded =
      reload_document(session().tun_enabled, /*defer=*/true, /*anew=*/false);
  if (!reloaded || !*reloaded) {
    judge_later(std::move(rest));
    LOG_WARN(kLog, "[NimboCore] 所选节点已判定可用，但热重载未成 node={} error={}", name,
             reloaded ? "引擎未运行" : reloaded.error().to_string());
    return {.outcome = Outcome::Undecided};
  }
  const std::vector<std::string> waiting = nodes_in_engine().pending;
  if (std::ranges::find(waiting, name) != waiting.end()) {
    LOG_WARN(kLog, "[NimboCore] 所选节点已判定可用，但未加入引擎 node={}", name);
    return {.outcome = Outcome::Undecided};
  }
  LOG_INFO(kLog, "[NimboCore] 所选待判定节点已判定，热重载加入引擎 node={}", name);
  // As after any reload that brings nodes in: the saved choices hold again, and those that waited
  // for these nodes apply now.
  peers_.selections.replay_group_selections(session().api_port, engine_progress());
  return {.outcome = Outcome::Joined};
}

}  // namespace nimbo
