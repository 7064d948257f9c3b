#include "openwrt/router/daemon_processes.h"

#include <unistd.h>

#include <algorithm>

#include "base/child.h"
#include "base/environment.h"
#include "base/files.h"
#include "base/process_time.h"
#include "base/text.h"
#include "engine/progress_wait.h"
#include "log/log.h"
#include "openwrt/router/system_tool.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"nimbo_openwrt::daemon"};

constexpr Millis kExitPoll = 100ms;
constexpr int kExitPolls = 20;
/// A daemon that gives the network back takes seconds on a router's processor: it is waited for
/// while it works, and one that sits idle, stopped or stuck, is killed. It waits itself for its
/// engine to end, up to 2.5 s, and for a reload that gives way to the stop.
constexpr ProgressBound kCleanUp{.patience = 5s, .ceiling = 30s};

bool names_executable(std::string_view word) { return word.ends_with("nimbo-openwrt"); }

bool takes_value(std::string_view option) { return option == "--data-dir" || option == "--lang"; }

void send_signal(const char* option, pid_t pid) { run_tool({"kill", option, std::to_string(pid)}); }

void wait_until_gone(DaemonFinder find) {
  for (int i = 0; i < kExitPolls && !find().empty(); ++i) sleep_for(kExitPoll);
}

/// The processor time of `pids`, with their reaped children's: what one used stays counted once it
/// has gone, so that its end is no loss of progress.
ProgressSource processor_time_of(std::vector<pid_t> pids) {
  std::vector<Millis> used(pids.size());
  return [pids = std::move(pids), used = std::move(used)]() mutable {
    Millis total{0};
    for (size_t i = 0; i < pids.size(); ++i) {
      if (const std::optional<Millis> now = process_cpu_time(pids[i])) used[i] = *now;
      total += used[i];
    }
    return std::optional(total);
  };
}

bool is_warden(pid_t pid) {
  return trim(read_file(fmt::format("/proc/{}/comm", pid)).value_or("")) == kWardenName;
}

}  // namespace

std::optional<DaemonKind> daemon_kind_of(std::string_view command_line) {
  const std::vector<std::string_view> words = split(command_line, '\0');
  // The executable need not come first: an emulator or a loader may stand before it.
  auto word = std::ranges::find_if(words, names_executable);
  if (word == words.end()) return std::nullopt;

  // An empty word is skipped too, but only after it has had its turn as an option's value.
  for (++word; word != words.end(); ++word) {
    if (!takes_value(word[-1]) && !word->empty() && !word->starts_with('-')) break;
  }
  if (word == words.end() || *word != "start") return std::nullopt;
  return std::count(word, words.end(), "--standby") > 0 ? DaemonKind::Standby : DaemonKind::Full;
}

std::vector<pid_t> find_daemon_pids(std::optional<DaemonKind> kind) {
  const auto entries = list_directory("/proc");
  if (!entries) return {};

  std::vector<pid_t> pids;
  for (const std::string& entry : *entries) {
    const std::optional<pid_t> pid = parse_integer<pid_t>(entry);
    if (!pid || *pid == ::getpid()) continue;
    const auto found =
        daemon_kind_of(read_file(fmt::format("/proc/{}/cmdline", *pid)).value_or(""));
    if (found && (!kind || found == kind) && !is_warden(*pid)) pids.push_back(*pid);
  }
  std::ranges::sort(pids);
  return pids;
}

DaemonsEnded kill_daemons(DaemonFinder find) {
  std::vector<pid_t> signalled = find();
  for (const pid_t pid : signalled) send_signal("-TERM", pid);
  ProgressWait clean_up(kCleanUp, processor_time_of(std::move(signalled)), Clock::now());
  // Even with none found: a daemon that has only just been forked does not show its name yet.
  do {
    sleep_for(kExitPoll);
  } while (!find().empty() && clean_up.may_go_on(Clock::now()));

  const std::vector<pid_t> survivors = find();
  for (const pid_t pid : survivors) {
    LOG_INFO(kLog, "daemon SIGTERM 后仍存活，SIGKILL 兜底 pid={}", pid);
    send_signal("-KILL", pid);
  }
  wait_until_gone(find);
  return survivors.empty() ? DaemonsEnded::InOrder : DaemonsEnded::ByForce;
}

TextResult<void> spawn_daemon(const std::string& data_dir, DaemonKind kind) {
  const std::optional<std::string> executable = current_executable();
  if (!executable) return fail(fmt::format("current_exe 失败: {}", IoError{}));

  SpawnOptions options{.argv = {*executable, "--data-dir", data_dir, "start"}};
  if (kind == DaemonKind::Standby) options.argv.push_back("--standby");
  return map_error(spawn_detached(std::move(options)),
                   [](IoError error) { return fmt::format("spawn daemon 失败: {}", error); });
}

}  // namespace nimbo
