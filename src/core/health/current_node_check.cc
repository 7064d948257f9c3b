#include "core/health/current_node_check.h"

#include <algorithm>
#include <mutex>

#include "base/json.h"
#include "base/parallel.h"
#include "base/text.h"
#include "core/groups/group_members.h"
#include "log/thread.h"
#include "node/latency.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog = kNodeHealthLog;

constexpr int kSnapshotAttempts = 3;
constexpr Millis kSnapshotTimeout = 2s;
constexpr Millis kCurrentNodeTimeout = 6s;
constexpr Millis kCandidateTimeout = 3s;
constexpr size_t kCandidateWaves = 3;
constexpr size_t kLeastCandidateCap = 24;

using enum CurrentNodeOutcome::Verdict;

SpeedTestSettings single_attempt(SpeedTestSettings settings, Millis timeout_cap) {
  settings.retry_attempts = 1;
  settings.timeout = std::min(settings.timeout, timeout_cap);
  return settings;
}

class CurrentNodeCheck {
 public:
  CurrentNodeCheck(const HealthCheckArgs& args, std::stop_token deadline)
      : args_(args), deadline_(std::move(deadline)) {}

  CurrentNodeOutcome run() && {
    if (fetch_snapshot() && find_current_node()) outcome_.verdict = test_current_node();
    return std::move(outcome_);
  }

 private:
  using Verdict = CurrentNodeOutcome::Verdict;

  bool fetch_snapshot() {
    const uint16_t port = args_.settings.api_port;
    if (port == 0) {
      LOG_WARN(kLog, "[NodeHealth] 无可用 Clash API 端口，跳过健康检查");
      return false;
    }
    for (int attempt = 1; attempt <= kSnapshotAttempts; ++attempt) {
      if (attempt > 1 && !sleep_for(args_.snapshot_pause, deadline_)) break;
      if (std::optional<Json> snapshot =
              fetch_proxies_snapshot(port, kSnapshotTimeout, deadline_)) {
        snapshot_ = *std::move(snapshot);
        return true;
      }
      LOG_DEBUG(kLog, "[NodeHealth] /proxies 拉取失败 port={} attempt={}", port, attempt);
    }
    LOG_WARN(kLog, "[NodeHealth] 控制面不可达，跳过健康检查 port={}", port);
    return false;
  }

  bool find_current_node() {
    const std::optional<std::string> main_group = find_main_group(snapshot_);
    if (!main_group) {
      LOG_WARN(kLog, "[NodeHealth] 快照里找不到主组，跳过健康检查");
      return false;
    }
    group_ = *main_group;
    const Json& entry = member(member(snapshot_, "proxies"), group_);
    now_ = text_at(entry, "now");
    members_ = group_member_names(entry);

    node_ = trim(args_.hint);
    if (!node_.empty() && !members_.empty() && std::ranges::count(members_, node_) == 0) {
      LOG_INFO(kLog, "[NodeHealth] 壳给的当前节点不在主组成员里，改以控制面 now 为准 hint={}",
               node_);
      node_.clear();
    }
    if (node_.empty()) node_ = now_;
    if (node_.empty())
      LOG_WARN(kLog, "[NodeHealth] 主组无当前选中节点，跳过健康检查 group={}", group_);
    return !node_.empty();
  }

  Verdict test_current_node() {
    const std::optional<uint32_t> raw = test_node_delay_with_retry(
        node_, single_attempt(args_.settings, kCurrentNodeTimeout), deadline_);
    if (deadline_.stop_requested()) {
      LOG_WARN(kLog, "[NodeHealth] 总时限到，当前节点还没测出结果，本次跳过 group={} node={}",
               group_, node_);
      return Skipped;
    }
    outcome_.tested = 1;
    if (!raw) return look_for_alternatives();
    outcome_.alive = 1;
    outcome_.delay_ms = reduced(*raw);
    LOG_INFO(kLog, "[NodeHealth] 当前节点可用 group={} node={} delay_ms={}", group_, node_,
             *outcome_.delay_ms);
    return Alive;
  }

  Verdict look_for_alternatives() {
    if (!args_.batch_enabled) {
      LOG_WARN(
          kLog,
          "[NodeHealth] 当前节点不可用；OSS delayTest.enabled=false，不做批量兜底 group={} node={}",
          group_, node_);
      return without_alternative();
    }
    const std::vector<std::string> candidates = choose_candidates();
    if (candidates.empty()) return without_alternative();

    const BatchDelayResult batch = batch_delay_test(candidates, args_.settings, deadline_);
    if (!batch.best() && (batch.tested == 0 || batch.timed_out)) {
      LOG_WARN(kLog, "[NodeHealth] 总时限到且未测出可用节点，本次按跳过回 group={} tested={}",
               group_, batch.tested);
      outcome_.tested = 0;
      return Skipped;
    }
    outcome_.tested = batch.tested;
    outcome_.alive = static_cast<uint32_t>(batch.alive.size());
    if (batch.best()) return args_.auto_switch ? plan_switch(*batch.best()) : offer(batch.alive);
    LOG_WARN(kLog, "[NodeHealth] 全部节点不可用，保持当前选择 group={} tested={}", group_,
             batch.tested);
    return without_alternative();
  }

  std::vector<std::string> choose_candidates() const {
    std::vector<std::string> names = order_candidates(members_, node_, member(snapshot_, "proxies"),
                                                      args_.auto_switch ? nullptr : &args_.rates);
    const size_t total = names.size();
    const size_t cap = std::max(kLeastCandidateCap, kCandidateWaves * args_.settings.concurrency);
    names.resize(std::min(total, cap));
    LOG_WARN(
        kLog,
        "[NodeHealth] 当前节点不可用，开始批量兜底测速 group={} node={} candidates={} total={}",
        group_, node_, names.size(), total);
    return names;
  }

  Verdict plan_switch(const LiveNode& best) {
    if (best.name == now_) {
      LOG_INFO(kLog, "[NodeHealth] 最快可用节点就是当前选中，不发切换 group={} node={}", group_,
               now_);
      return Dead;
    }
    outcome_.alternatives = {{best.name, reduced(best.delay_ms)}};
    LOG_INFO(kLog,
             "[NodeHealth] 选出最快可用节点，待切换 group={} from={} to={} delay_ms={} tested={} "
             "alive={}",
             group_, node_, best.name, reduced(best.delay_ms), outcome_.tested, outcome_.alive);
    return Switch;
  }

  Verdict offer(std::span<const LiveNode> alive) {
    for (const auto& [name, raw] : alive) outcome_.alternatives.push_back({name, reduced(raw)});
    LOG_WARN(
        kLog,
        "[NodeHealth] 当前节点不可用，autoSwitch 关闭，只出通告不切换 group={} node={} tested={} "
        "alive={}",
        group_, node_, outcome_.tested, outcome_.alive);
    return Notify;
  }

  Verdict without_alternative() const { return args_.auto_switch ? Dead : Notify; }

  uint32_t reduced(uint32_t raw) const {
    return apply_delay_reduction(raw, args_.settings.delay_reduction_percent);
  }

  const HealthCheckArgs& args_;
  const std::stop_token deadline_;

  CurrentNodeOutcome outcome_{.node = args_.hint};
  std::string& group_ = outcome_.group;
  std::string& node_ = outcome_.node;
  Json snapshot_;
  std::string now_;
  std::vector<std::string> members_;
};

}  // namespace

const LiveNode* BatchDelayResult::best() const {
  return alive.empty() ? nullptr : &*std::ranges::min_element(alive, {}, &LiveNode::delay_ms);
}

BatchDelayResult batch_delay_test(std::span<const std::string> candidates,
                                  SpeedTestSettings settings, std::stop_token deadline,
                                  const NodeProbe& probe) {
  if (settings.api_port == 0) return {};
  settings = single_attempt(std::move(settings), kCandidateTimeout);
  std::stop_source over;
  const std::stop_callback pass_on(deadline, [&] { over.request_stop(); });
  std::mutex mutex;
  BatchDelayResult result;
  size_t failed = 0;

  for_each_parallel(candidates.size(), settings.concurrency, over.get_token(), [&](size_t index) {
    std::optional<uint32_t> delay;
    try {
      delay = probe(candidates[index], settings, over.get_token());
    } catch (const std::exception& error) {
      // One node's fault ends neither the others' tests nor the check.
      LOG_WARN(kLog, "[NodeHealth] 测速任务异常: {}", error.what());
      const std::lock_guard lock(mutex);
      ++failed;
      return;
    }
    const std::lock_guard lock(mutex);
    if (over.stop_requested()) return;
    ++result.tested;
    if (delay) result.alive.push_back({candidates[index], *delay});
    if (result.converged(settings.concurrency)) over.request_stop();
  });

  if (result.converged(settings.concurrency)) {
    LOG_INFO(kLog, "[NodeHealth] 已有可用节点且跑满一波并发，提前收敛 tested={} alive={}",
             result.tested, result.alive.size());
  } else if (result.tested + failed < candidates.size()) {
    result.timed_out = true;
    LOG_WARN(kLog, "[NodeHealth] 总时限到，按已测结果收敛 tested={} alive={}", result.tested,
             result.alive.size());
  }
  return result;
}

CurrentNodeOutcome check_current_node(const HealthCheckArgs& args, std::stop_token stop) {
  std::stop_source deadline;
  const std::stop_callback pass_on(stop, [&] { deadline.request_stop(); });
  const std::jthread timer = start_thread("nimbo-deadline", [&](std::stop_token finished) {
    if (sleep_for(args.budget, finished)) deadline.request_stop();
  });
  return CurrentNodeCheck(args, deadline.get_token()).run();
}

}  // namespace nimbo
