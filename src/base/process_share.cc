#include "base/process_share.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/files.h"
#include "base/text.h"

namespace nimbo {
namespace {

constexpr size_t kMaxProcFile = 256 * 1024;

bool holds(const std::vector<std::string_view>& words, std::string_view word) {
  return std::ranges::find(words, word) != words.end();
}

struct CgroupMount {
  std::string root;  ///< The cgroup that the mount shows at its point.
  std::string point;
};

/// The mount of the v1 hierarchy that holds the `cpu` controller, or of v2 when `v2`.
std::optional<CgroupMount> cgroup_mount(std::string_view mountinfo, bool v2) {
  for (const std::string_view line : split_lines(mountinfo)) {
    const auto halves = split_once(line, " - ");
    if (!halves) continue;
    const std::vector<std::string_view> before = split_whitespace(halves->first);
    const std::vector<std::string_view> after = split_whitespace(halves->second);
    if (before.size() < 5 || after.size() < 3) continue;
    const bool found =
        v2 ? after[0] == "cgroup2" : after[0] == "cgroup" && holds(split(after[2], ','), "cpu");
    if (found) return CgroupMount{std::string(before[3]), std::string(before[4])};
  }
  return std::nullopt;
}

/// The process's cgroup in the v1 hierarchy with the `cpu` controller, or in v2's.
std::optional<std::string> own_cgroup(std::string_view self_cgroup, bool v2) {
  for (const std::string_view line : split_lines(self_cgroup)) {
    const auto id = split_once(line, ":");
    const auto rest = id ? split_once(id->second, ":") : std::nullopt;
    if (!rest) continue;
    const bool found =
        v2 ? id->first == "0" && rest->first.empty() : holds(split(rest->first, ','), "cpu");
    if (found) return std::string(rest->second);
  }
  return std::nullopt;
}

/// The directories of the cgroup and of each above it in the mount, the cgroup's first.
std::vector<std::string> cgroup_directories(const CgroupMount& mount, std::string_view cgroup) {
  const std::string_view root = mount.root == "/" ? "" : std::string_view(mount.root);
  if (!cgroup.starts_with(root)) return {};
  std::string_view below = cgroup.substr(root.size());
  std::vector<std::string> directories;
  for (;;) {
    while (below.ends_with('/')) below.remove_suffix(1);
    directories.push_back(mount.point + std::string(below));
    if (below.empty()) return directories;
    below = below.substr(0, below.rfind('/'));
  }
}

/// The processor time that "QUOTA PERIOD" allows; nothing for no quota.
std::optional<double> quota_processors(std::string_view quota, std::string_view period) {
  const auto quota_us = parse_digits<uint64_t>(trim(quota));
  const auto period_us = parse_digits<uint64_t>(trim(period));
  if (!quota_us || !period_us || *quota_us == 0 || *period_us == 0) return std::nullopt;
  return static_cast<double>(*quota_us) / static_cast<double>(*period_us);
}

/// The least processor time that the cgroup or one above it allows.
std::optional<double> cgroup_quota(const ShareFileReader& read, std::string_view mountinfo,
                                   std::string_view self_cgroup, bool v2) {
  const std::optional<CgroupMount> mount = cgroup_mount(mountinfo, v2);
  const std::optional<std::string> cgroup = own_cgroup(self_cgroup, v2);
  if (!mount || !cgroup) return std::nullopt;
  std::optional<double> least;
  for (const std::string& directory : cgroup_directories(*mount, *cgroup)) {
    std::optional<double> allowed;
    if (v2) {
      const std::optional<std::string> cpu_max = read(directory + "/cpu.max");
      const auto parts = cpu_max ? split_once(trim(*cpu_max), " ") : std::nullopt;
      if (parts) allowed = quota_processors(parts->first, parts->second);
    } else {
      const std::optional<std::string> quota = read(directory + "/cpu.cfs_quota_us");
      const std::optional<std::string> period = read(directory + "/cpu.cfs_period_us");
      if (quota && period) allowed = quota_processors(*quota, *period);
    }
    if (allowed && (!least || *allowed < *least)) least = allowed;
  }
  return least;
}

/// "MemAvailable:  123456 kB" of /proc/meminfo, in bytes.
std::optional<uint64_t> available_memory(std::string_view meminfo) {
  for (const std::string_view line : split_lines(meminfo)) {
    const auto value = strip_prefix(line, "MemAvailable:");
    if (!value) continue;
    const std::vector<std::string_view> words = split_whitespace(*value);
    const auto kib =
        words.size() == 2 && words[1] == "kB" ? parse_digits<uint64_t>(words[0]) : std::nullopt;
    if (kib) return *kib * 1024;
  }
  return std::nullopt;
}

}  // namespace

ProcessShare process_share(size_t affinity, const ShareFileReader& read) {
  ProcessShare share;
  share.processors = std::max<size_t>(affinity, 1);
  const std::string mountinfo = read("/proc/self/mountinfo").value_or("");
  const std::string self_cgroup = read("/proc/self/cgroup").value_or("");
  for (const bool v2 : {false, true}) {
    const std::optional<double> quota = cgroup_quota(read, mountinfo, self_cgroup, v2);
    // A share of a processor is one processor: the work still runs, only slower.
    if (quota)
      share.processors =
          std::clamp<size_t>(static_cast<size_t>(std::ceil(*quota - 1e-6)), 1, share.processors);
  }
  if (const std::optional<std::string> meminfo = read("/proc/meminfo"))
    share.available_memory = available_memory(*meminfo);
  return share;
}

ProcessShare process_share() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const size_t affinity =
      sched_getaffinity(0, sizeof(set), &set) == 0 ? static_cast<size_t>(CPU_COUNT(&set)) : 1;
  return process_share(affinity, [](const std::string& path) -> std::optional<std::string> {
    auto text = read_file(path, kMaxProcFile);
    return text ? std::optional(*std::move(text)) : std::nullopt;
  });
}

}  // namespace nimbo
