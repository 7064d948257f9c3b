#include "config/extra_hosts.h"

#include "base/text.h"
#include "config/text_list.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_config"};

HostCandidates normalized(const HostCandidates& hosts) {
  HostCandidates result;
  for (const auto& [name, addresses] : hosts) {
    if (is_blank(name)) continue;
    TextList& kept = result[std::string(trim(name))];
    for (const std::string& address : addresses) append_new(kept, address);
  }
  return result;
}

}  // namespace

bool ExtraHosts::set_engine_extra_hosts(const HostCandidates& hosts) {
  HostCandidates next = normalized(hosts);
  const std::lock_guard lock(mutex_);
  if (next == candidates_) return false;

  const size_t previous = std::exchange(candidates_, std::move(next)).size();
  std::erase_if(resolved_,
                [&](const auto& entry) { return !is_candidate(entry.first, entry.second); });
  LOG_INFO(kLog,
           "[proxy-config] set_engine_extra_hosts 替换 host 映射 prev={} new={} kept_resolved={}",
           previous, candidates_.size(), resolved_.size());
  return true;
}

void ExtraHosts::apply_verdicts(const HostVerdicts& verdicts) {
  const std::lock_guard lock(mutex_);
  const ResolvedHosts before = resolved_;
  for (const auto& [host, address] : verdicts) {
    if (!address) {
      resolved_.erase(host);
    } else if (is_candidate(host, *address)) {
      resolved_[host] = *address;
    }
  }
  if (resolved_ == before) return;
  LOG_INFO(kLog, "[proxy-config] 校园网探测定论更新 resolved={} candidates={}", resolved_.size(),
           candidates_.size());
}

HostCandidates ExtraHosts::engine_extra_hosts() const {
  const std::lock_guard lock(mutex_);
  return candidates_;
}

ResolvedHosts ExtraHosts::engine_extra_hosts_snapshot() const {
  const std::lock_guard lock(mutex_);
  return resolved_;
}

bool ExtraHosts::is_candidate(const std::string& host, const std::string& address) const {
  const auto entry = candidates_.find(host);
  return entry != candidates_.end() && is_listed(entry->second, address);
}

}  // namespace nimbo
