#include "engine/campus_probe.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <set>

#include "base/parallel.h"
#include "log/log.h"
#include "log/thread.h"
#include "net/tcp.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_engine::campus_probe"};
constexpr LogTarget kManagerLog{"proxy_engine::manager"};

constexpr size_t kBatchSize = 4;
constexpr size_t kMaxCandidates = 8;
constexpr size_t kMaxPorts = 3;
constexpr Seconds kReachableLifetime = 300s;
constexpr Seconds kUnreachableLifetime = 60s;

/// The hosts that nodes use come first, as the budget may not reach the others.
std::vector<CampusTarget> plan_targets(const HostCandidates& hosts,
                                       std::span<const StandardNode> nodes) {
  std::vector<CampusTarget> used, unused;
  for (const auto& [host, candidates] : hosts) {
    std::set<uint16_t> node_ports;
    for (const StandardNode& node : nodes) {
      if (node.server == host) node_ports.insert(node.port);
    }
    if (node_ports.empty()) {
      unused.push_back({host, candidates, {443, 80}});
    } else {
      used.push_back({host, candidates, {}});
      std::copy_n(node_ports.begin(), std::min(node_ports.size(), kMaxPorts),
                  std::back_inserter(used.back().ports));
    }
  }
  std::ranges::move(unused, std::back_inserter(used));
  return used;
}

/// Shared with the probes' threads. Nobody waits for those, since name resolution cannot be
/// aborted.
struct ProbeRace {
  std::mutex mutex;
  std::condition_variable reported;
  size_t pending = 0;
  std::optional<std::string> winner;
};

/// Nothing when the deadline comes first.
std::optional<CampusVerdict> race_candidates(const CampusTarget& target,
                                             const CampusProbeOptions& options, Instant deadline) {
  const auto candidates =
      std::span(target.candidates).first(std::min(target.candidates.size(), kMaxCandidates));
  const auto race = std::make_shared<ProbeRace>();
  race->pending = candidates.size() * target.ports.size();
  for (const std::string& address : candidates) {
    for (const uint16_t port : target.ports) {
      start_thread("nimbo-campus", [race, address, port,
                                    reachable = options.reachable](std::stop_token) {
        const bool answered =
            reachable ? reachable(address, port) : probe_tcp_reachable(address, port);
        const std::lock_guard lock(race->mutex);
        if (answered && !race->winner) race->winner = address;
        --race->pending;
        race->reported.notify_one();
      }).detach();
    }
  }
  std::unique_lock lock(race->mutex);
  const auto decided = [&] { return race->winner || race->pending == 0; };
  if (!race->reported.wait_until(lock, deadline, decided)) return std::nullopt;
  return CampusVerdict{race->winner};
}

}  // namespace

void CampusProbeCache::store(const CampusTarget& target, CampusVerdict verdict, Instant now) {
  entries_.lock()->insert_or_assign(target.host, Entry{target, std::move(verdict), now});
}

void CampusProbeCache::clear() { entries_.set({}); }

std::optional<CampusVerdict> CampusProbeCache::last(const CampusTarget& target) const {
  const std::optional<Entry> entry = find(target);
  if (!entry) return std::nullopt;
  return entry->verdict;
}

std::optional<CampusVerdict> CampusProbeCache::fresh(const CampusTarget& target,
                                                     Instant now) const {
  const std::optional<Entry> entry = find(target);
  if (!entry || entry->target.ports != target.ports) return std::nullopt;
  const Seconds lifetime = entry->verdict.address ? kReachableLifetime : kUnreachableLifetime;
  if (now - entry->probed_at >= lifetime) return std::nullopt;
  return entry->verdict;
}

std::optional<CampusProbeCache::Entry> CampusProbeCache::find(const CampusTarget& target) const {
  const auto entries = entries_.lock();
  const auto found = entries->find(target.host);
  if (found == entries->end() || found->second.target.candidates != target.candidates)
    return std::nullopt;
  return found->second;
}

CampusProbe::CampusProbe(ExtraHosts& extra_hosts, CampusProbeOptions options)
    : extra_hosts_(extra_hosts), options_(std::move(options)) {}

void CampusProbe::refresh_campus_resolutions(
    std::span<const StandardNode> nodes, bool cache_only,
    const std::optional<std::vector<std::string>>& only_hosts) {
  HostCandidates hosts = extra_hosts_.engine_extra_hosts();
  if (only_hosts) {
    std::erase_if(hosts, [&](const auto& entry) {
      return std::ranges::count(*only_hosts, entry.first) == 0;
    });
  }
  const std::vector<CampusTarget> targets = plan_targets(hosts, nodes);
  const Instant deadline = Clock::now() + options_.budget;

  HostVerdicts verdicts;
  for (std::span rest = targets; !rest.empty();) {
    if (!cache_only && time_until(deadline) < options_.least_budget) {
      LOG_WARN(kManagerLog,
               "[EngineManager] 校园网探测总预算用完，剩余域名只沿用已有结论 decided={}",
               verdicts.size());
      cache_only = true;
    }
    const size_t size = std::min(rest.size(), kBatchSize);
    decide_batch(rest.first(size), deadline, cache_only, verdicts);
    rest = rest.subspan(size);
  }
  if (!verdicts.empty()) extra_hosts_.apply_verdicts(verdicts);
}

bool CampusProbe::has_verdict(const std::string& host,
                              const std::vector<std::string>& candidates) const {
  return cache_.last({host, candidates}).has_value();
}

std::optional<std::string> CampusProbe::first_unprobed_campus_host(
    const HostCandidates& hosts) const {
  for (const auto& [host, candidates] : hosts) {
    if (!has_verdict(host, candidates)) return host;
  }
  return std::nullopt;
}

void CampusProbe::decide_batch(std::span<const CampusTarget> batch, Instant deadline,
                               bool cache_only, HostVerdicts& verdicts) {
  std::vector<std::optional<CampusVerdict>> outcomes(batch.size());
  for_each_parallel(batch.size(), cache_only ? 1 : batch.size(), {}, [&](size_t index) {
    try {
      outcomes[index] =
          cache_only ? cache_.last(batch[index]) : probe_campus_host(batch[index], deadline);
    } catch (const std::exception&) {
      LOG_ERROR(kManagerLog, "[EngineManager] 校园网探测线程异常退出，该域名沿用上次结论");
    }
  });
  for (size_t index = 0; index < batch.size(); ++index) {
    if (outcomes[index]) verdicts[batch[index].host] = outcomes[index]->address;
  }
}

std::optional<CampusVerdict> CampusProbe::probe_campus_host(const CampusTarget& target,
                                                            Instant deadline) {
  if (target.candidates.empty()) return CampusVerdict{};
  if (auto cached = cache_.fresh(target, Clock::now())) {
    LOG_INFO(kLog, "[CampusProbe] 命中缓存 {} -> {}", target.host, debug_form(cached->address));
    return cached;
  }
  if (time_until(deadline) < options_.least_budget) {
    LOG_WARN(kLog, "[CampusProbe] {} 总预算已用完，本次不探", target.host);
    return std::nullopt;
  }

  const size_t count = target.candidates.size();
  const std::string ports = debug_form(target.ports);
  LOG_INFO(kLog, "[CampusProbe] 探测 {}（{} 个候选，端口 {}）", target.host, count, ports);
  std::optional<CampusVerdict> verdict = race_candidates(target, options_, deadline);
  if (!verdict) {
    LOG_WARN(kLog, "[CampusProbe] {} 探测超预算（{} 个候选，端口 {}），本次不映射也不记缓存",
             target.host, count, ports);
    return std::nullopt;
  }
  if (verdict->address) {
    LOG_INFO(kLog, "[CampusProbe] {} 可达候选 -> {}", target.host, *verdict->address);
  } else {
    LOG_WARN(kLog, "[CampusProbe] {} 全部候选不可达（{} 个，端口 {}），保留原域名", target.host,
             count, ports);
  }
  cache_.store(target, *verdict, Clock::now());
  return verdict;
}

}  // namespace nimbo
