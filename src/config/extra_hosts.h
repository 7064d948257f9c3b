#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nimbo {

/// Host name to the addresses it may be reached under, best first.
using HostCandidates = std::map<std::string, std::vector<std::string>>;

/// Host name to the candidate that was found to answer.
using ResolvedHosts = std::map<std::string, std::string>;

/// Host name to the candidate that answered a probe, or to nothing when none did.
using HostVerdicts = std::map<std::string, std::optional<std::string>>;

/// The addresses that replace some servers' names on a campus network. A resolved address is
/// always one of its host's current candidates. Thread-safe.
class ExtraHosts {
 public:
  /// Replaces the candidates (names trimmed; empty names and repeated addresses dropped) and
  /// returns whether they changed.
  bool set_engine_extra_hosts(const HostCandidates& hosts);

  /// Sets or removes the hosts' resolved addresses. A verdict that the candidates have outrun
  /// is ignored.
  void apply_verdicts(const HostVerdicts& verdicts);

  HostCandidates engine_extra_hosts() const;
  ResolvedHosts engine_extra_hosts_snapshot() const;

 private:
  bool is_candidate(const std::string& host, const std::string& address) const;

  mutable std::mutex mutex_;
  HostCandidates candidates_;
  ResolvedHosts resolved_;
};

}  // namespace nimbo
