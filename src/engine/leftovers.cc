#include "engine/leftovers.h"

#include <signal.h>

#include <algorithm>
#include <optional>
#include <set>

#include "base/files.h"
#include "base/path.h"
#include "base/text.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_engine::adapter_common"};

// Far more than any real chain of parents, against a loop in a table that changes as it is read.
constexpr size_t kMostAncestors = 256;

std::optional<pid_t> parent_of(std::string_view proc, pid_t pid) {
  const std::string stat = read_file(fmt::format("{}/{}/stat", proc, pid)).value_or("");
  // The name in parentheses may hold anything, spaces and parentheses too.
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  const std::vector<std::string_view> fields =
      split_whitespace(std::string_view(stat).substr(name_end + 1));
  if (fields.size() < 2) return std::nullopt;
  return parse_integer<pid_t>(fields[1]);
}

std::optional<pid_t> self_in(std::string_view proc) {
  return parse_integer<pid_t>(read_link(join_path(proc, "self")).value_or(""));
}

/// This process and its ancestors, which a sweep must survive whatever they run.
std::set<pid_t> own_line(std::string_view proc) {
  std::set<pid_t> line;
  std::optional<pid_t> pid = self_in(proc);
  while (pid && *pid > 0 && line.size() < kMostAncestors && line.insert(*pid).second) {
    pid = parent_of(proc, *pid);
  }
  return line;
}

/// A judging engine that this process runs holds no port and keeps no choice: a start that swept it
/// would leave the settling to judge the nodes after it one slow test at a time.
bool judges_for_us(std::string_view proc, pid_t pid, std::optional<pid_t> self) {
  if (!self || parent_of(proc, pid) != self) return false;
  const std::string command = read_file(fmt::format("{}/{}/cmdline", proc, pid)).value_or("");
  const std::vector<std::string_view> words = split(command, '\0');
  return std::ranges::find(words, kJudgingControllerFlag) != words.end();
}

bool runs_engine(std::string_view proc, pid_t pid, std::string_view binary_path,
                 const std::optional<FileInfo>& binary) {
  const std::string command = read_file(fmt::format("{}/{}/cmdline", proc, pid)).value_or("");
  if (std::string_view(command).substr(0, command.find('\0')) == binary_path) return true;
  if (!binary) return false;
  const auto executable = file_info(fmt::format("{}/{}/exe", proc, pid));
  return executable && executable->device == binary->device && executable->inode == binary->inode;
}

void delete_logged(const std::string& path, std::string_view failure) {
  if (const auto removed = remove_file_if_exists(path); !removed) {
    LOG_WARN(kLog, "[adapter] {} engine=mihomo path={} err={}", failure, path, removed.error());
  }
}

}  // namespace

std::vector<pid_t> stale_engine_pids(std::string_view binary_path, std::string_view proc) {
  if (binary_path.empty()) return {};
  const auto entries = list_directory(std::string(proc));
  if (!entries) return {};
  std::optional<FileInfo> binary;
  if (auto info = file_info(std::string(binary_path))) binary = *info;
  const std::optional<pid_t> self = self_in(proc);
  const std::set<pid_t> spared = own_line(proc);

  std::vector<pid_t> pids;
  for (const std::string& entry : *entries) {
    const std::optional<pid_t> pid = parse_integer<pid_t>(entry);
    if (!pid || *pid <= 0 || spared.contains(*pid)) continue;
    if (runs_engine(proc, *pid, binary_path, binary) && !judges_for_us(proc, *pid, self))
      pids.push_back(*pid);
  }
  std::ranges::sort(pids);
  return pids;
}

size_t kill_stale_engine_processes(std::string_view binary_path, bool force) {
  // One that has ended meanwhile, or that is not ours to signal, is passed over.
  size_t signalled = 0;
  for (const pid_t pid : stale_engine_pids(binary_path))
    signalled += ::kill(pid, force ? SIGKILL : SIGTERM) == 0;
  return signalled;
}

void delete_engine_config(const std::string& config_path) {
  delete_logged(config_path, "删除配置失败");
  delete_logged(config_path + ".enc", "删除加密配置失败");
}

}  // namespace nimbo
