#include "openwrt/router/usage_meters.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "base/environment.h"
#include "base/files.h"
#include "base/text.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"nimbo_openwrt::commands"};
constexpr Millis kReuseWindow = 250ms;
constexpr Millis kOldestBaseline = 45s;
constexpr Millis kCpuPause = 150ms;

/// Nothing unless its directory is, or can be made, ours alone.
std::optional<std::string> traffic_sample_path() {
  const std::string directory = join_path(temp_directory(), "openwrt-stats");
  ::mkdir(directory.c_str(), 0700);
  struct stat status;
  if (::lstat(directory.c_str(), &status) < 0 || !S_ISDIR(status.st_mode) ||
      status.st_uid != ::getuid() || (status.st_mode & 0777) != 0700) {
    return std::nullopt;
  }
  return join_path(directory, "traffic.sample");
}

std::optional<UniqueFd> open_traffic_sample(int flags) {
  const auto path = traffic_sample_path();
  if (!path) return std::nullopt;
  auto file = open_file(*path, flags | O_NOFOLLOW | O_NONBLOCK);
  if (!file || !file_info(file->get()).value_or(FileInfo()).is_regular()) return std::nullopt;
  return *std::move(file);
}

std::optional<TrafficBaseline> load_baseline(Instant now) {
  const auto file = open_traffic_sample(O_RDONLY);
  const std::string line = file ? read_all(file->get(), kKiB).value_or("") : "";
  std::vector<int64_t> numbers;
  for (const std::string_view word : split_whitespace(line)) {
    numbers.push_back(parse_integer<int64_t>(word).value_or(-1));
  }
  if (numbers.size() != 6 || std::ranges::min(numbers) < 0) return std::nullopt;

  const Millis age(static_cast<int64_t>(now_unix_ms()) - numbers[5]);
  if (age > kOldestBaseline) return std::nullopt;
  return TrafficBaseline{.pid = static_cast<pid_t>(numbers[0]),
                         .taken = now - std::max(age, 0ms),
                         .totals = {numbers[1], numbers[2]},
                         .rates = {numbers[3], numbers[4]}};
}

void save_baseline(const TrafficBaseline& reading) {
  const std::string line =
      fmt::format("{} {} {} {} {} {}\n", reading.pid, reading.totals.up, reading.totals.down,
                  reading.rates.up, reading.rates.down, now_unix_ms());
  const auto file = open_traffic_sample(O_WRONLY | O_CREAT | O_TRUNC);
  if (!file || !write_all(file->get(), line)) LOG_DEBUG(kLog, "[stats] 速率基线写入失败");
}

UpAndDown rates_since(const TrafficBaseline& earlier, UpAndDown totals, Instant now) {
  const std::chrono::duration<double> elapsed = now - earlier.taken;
  if (elapsed > kOldestBaseline || totals.up < earlier.totals.up ||
      totals.down < earlier.totals.down) {
    return {};
  }
  const auto rate = [&](int64_t bytes) -> int64_t {
    const double per_second = static_cast<double>(bytes) / elapsed.count();
    return per_second < 0x1p63 ? std::llround(per_second) : INT64_MAX;
  };
  return {rate(totals.up - earlier.totals.up), rate(totals.down - earlier.totals.down)};
}

std::string cpu_percent_between(CpuTicks earlier, CpuTicks later) {
  if (later.machine <= earlier.machine || later.process < earlier.process) return "0";
  const double share = static_cast<double>(later.process - earlier.process) /
                       static_cast<double>(later.machine - earlier.machine);
  return fmt::format("{:.0f}", std::min(share, 1.0) * 100 * processor_count());
}

}  // namespace

UpAndDown TrafficMeter::rates(pid_t engine, UpAndDown totals, Instant now) {
  const auto access = baseline_.lock();
  std::optional<TrafficBaseline>& baseline = *access;
  const bool is_first = !baseline;
  if (is_first) baseline = load_baseline(now);

  UpAndDown rates;
  if (baseline && baseline->pid == engine) {
    if (now - baseline->taken < kReuseWindow) return baseline->rates;
    rates = rates_since(*baseline, totals, now);
  }
  baseline = TrafficBaseline{engine, now, totals, rates};
  if (is_first) save_baseline(*baseline);
  return rates;
}

void TrafficMeter::forget() {
  const auto baseline = baseline_.lock();
  baseline->reset();
  const auto path = traffic_sample_path();
  if (!path) return;
  if (const auto removed = remove_file_if_exists(*path); !removed) {
    LOG_DEBUG(kLog, "[stats] 速率基线清除失败 error={}", removed.error());
  }
}

std::string CpuMeter::percent_text(std::optional<pid_t> engine) {
  auto ticks = engine ? sample_cpu_ticks(*engine) : std::nullopt;
  const auto access = sample_.lock();
  std::optional<Sample>& sample = *access;
  if (sample && (!ticks || sample->pid != engine)) sample.reset();
  if (!ticks) return "0";
  if (sample && Clock::now() - sample->taken < kReuseWindow) return sample->text;

  CpuTicks earlier = *ticks;
  if (sample && Clock::now() - sample->taken <= kOldestBaseline &&
      sample->ticks.process <= ticks->process && sample->ticks.machine <= ticks->machine) {
    earlier = sample->ticks;
  } else {
    sample.reset();
    sleep_for(kCpuPause);
    ticks = sample_cpu_ticks(*engine);
    if (!ticks) return "0";
  }
  sample = Sample{*engine, Clock::now(), *ticks, cpu_percent_between(earlier, *ticks)};
  return sample->text;
}

}  // namespace nimbo
