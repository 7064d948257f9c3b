#include "base/process_time.h"

#include <unistd.h>

#include <cstdint>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"

namespace nimbo {
namespace {

// After the name in parentheses, the fields from the state on: utime, stime, cutime and cstime are
// the 14th to the 17th of the line.
constexpr size_t kFirstTime = 11;
constexpr size_t kTimes = 4;

}  // namespace

std::optional<Millis> cpu_time_from_stat(std::string_view stat, long ticks_per_second) {
  // The name may hold spaces and parentheses of its own.
  const auto after_name = rsplit_once(stat, ")");
  if (!after_name || ticks_per_second <= 0) return std::nullopt;
  const std::vector<std::string_view> fields = split_whitespace(after_name->second);
  if (fields.size() < kFirstTime + kTimes) return std::nullopt;
  uint64_t ticks = 0;
  for (size_t field = kFirstTime; field < kFirstTime + kTimes; ++field) {
    const std::optional<uint64_t> value = parse_digits<uint64_t>(fields[field]);
    if (!value) return std::nullopt;
    ticks += *value;
  }
  return Millis(int64_t(ticks * 1000 / uint64_t(ticks_per_second)));
}

std::optional<Millis> process_cpu_time(pid_t pid) {
  static const long kTicksPerSecond = ::sysconf(_SC_CLK_TCK);
  const IoResult<std::string> stat = read_file(fmt::format("/proc/{}/stat", pid), 4 * kKiB);
  if (!stat) return std::nullopt;
  return cpu_time_from_stat(*stat, kTicksPerSecond);
}

}  // namespace nimbo
