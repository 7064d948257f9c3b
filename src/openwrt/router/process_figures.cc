#include "openwrt/router/process_figures.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"

namespace nimbo {
namespace {

std::string read_process_file(pid_t pid, std::string_view name) {
  return read_file(fmt::format("/proc/{}/{}", pid, name)).value_or("");
}

}  // namespace

std::optional<uint32_t> kibibytes_in(std::string_view text, std::string_view label) {
  for (const std::string_view line : split_lines(text)) {
    if (const auto rest = strip_prefix(line, label)) {
      const auto words = split_whitespace(*rest);
      return words.empty() ? std::nullopt : parse_integer<uint32_t>(words[0]);
    }
  }
  return std::nullopt;
}

std::optional<pid_t> find_engine_process() {
  for (const std::string& entry : list_directory("/proc").value_or(std::vector<std::string>())) {
    const auto pid = parse_integer<pid_t>(entry);
    if (pid && pid != ::getpid() && trim(read_process_file(*pid, "comm")) == "mihomo") return pid;
  }
  return std::nullopt;
}

std::optional<int64_t> resident_bytes(pid_t pid) {
  const auto size = kibibytes_in(read_process_file(pid, "status"), "VmRSS:");
  return size ? std::optional(int64_t{*size} * 1024) : std::nullopt;
}

std::optional<CpuTicks> sample_cpu_ticks(pid_t pid) {
  const std::string process = read_process_file(pid, "stat");
  // The name before the last ")" may hold anything.
  const auto fields = split_whitespace(std::string_view(process).substr(process.rfind(')') + 1));
  if (fields.size() < 13) return std::nullopt;
  const auto user = parse_integer<uint64_t>(fields[11]);
  const auto system = parse_integer<uint64_t>(fields[12]);
  const std::string machine = read_file("/proc/stat").value_or("");
  if (!user || !system || machine.empty()) return std::nullopt;

  CpuTicks ticks{.process = *user + *system};
  for (const std::string_view word : split_whitespace(split_lines(machine).front())) {
    ticks.machine += parse_integer<uint64_t>(word).value_or(0);
  }
  return ticks;
}

int processor_count() {
  const std::string description = read_file("/proc/cpuinfo").value_or("");
  const auto count = std::ranges::count_if(split_lines(description), [](std::string_view line) {
    return line.starts_with("processor");
  });
  return std::max(static_cast<int>(count), 1);
}

int64_t load_percent() {
  const std::string loads = read_file("/proc/loadavg").value_or("");
  const double load = parse_double(loads.substr(0, loads.find(' '))).value_or(0);
  return std::isfinite(load) ? std::llround(std::floor(load / processor_count() * 100)) : 0;
}

}  // namespace nimbo
