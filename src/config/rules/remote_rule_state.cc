#include "config/rules/remote_rule_state.h"

#include "base/utf8.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_config::remote_rule"};
constexpr size_t kMaxReasonChars = 200;

}  // namespace

void RemoteRuleState::set_breaker_persist_hook(BreakerPersistHook hook) {
  const std::lock_guard lock(mutex_);
  if (!persist_hook_) persist_hook_ = std::move(hook);
}

void RemoteRuleState::update_remote_rule_snapshot(std::vector<RemoteRuleDoc> docs,
                                                  RemoteRuleMode strategy) {
  const std::lock_guard lock(mutex_);
  snapshot_ = {std::move(docs), strategy};
  LOG_INFO(kLog, "[RemoteRule] 快照已更新 docs={} strategy={}", snapshot_.docs.size(), strategy);
}

void RemoteRuleState::clear_remote_rule_snapshot() {
  const std::lock_guard lock(mutex_);
  const size_t previous = std::exchange(snapshot_, {}).docs.size();
  if (previous > 0) LOG_INFO(kLog, "[RemoteRule] 快照已清空 prev={}", previous);
}

RemoteRuleSnapshot RemoteRuleState::remote_rule_snapshot_get() const {
  const std::lock_guard lock(mutex_);
  return snapshot_;
}

bool RemoteRuleState::remote_rule_breaker_trip(std::string_view reason) {
  std::string kept(take_chars(reason, kMaxReasonChars));
  if (kept.size() < reason.size()) kept += "…";
  {
    const std::lock_guard lock(mutex_);
    if (!disabled_reason_.empty() || snapshot_.docs.empty()) return false;
    LOG_ERROR(kLog, "[RemoteRule] 已熔断：本次不再并入远程规则 reason={}", kept);
    disabled_reason_ = kept;
  }
  persist(kept);
  return true;
}

void RemoteRuleState::remote_rule_breaker_reset() {
  {
    const std::lock_guard lock(mutex_);
    if (!disabled_reason_.empty()) LOG_INFO(kLog, "[RemoteRule] 熔断已解除，下次生成重新并入");
    disabled_reason_.clear();
  }
  persist("");
}

std::string RemoteRuleState::remote_rule_disabled_reason() const {
  const std::lock_guard lock(mutex_);
  return disabled_reason_;
}

void RemoteRuleState::persist(const std::string& reason) const {
  std::unique_lock lock(mutex_);
  const BreakerPersistHook hook = persist_hook_;
  lock.unlock();
  if (hook) hook(reason);
}

}  // namespace nimbo
