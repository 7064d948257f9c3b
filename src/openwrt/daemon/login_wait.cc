#include "openwrt/daemon/login_wait.h"

#include <unistd.h>

#include "base/atomic_file.h"
#include "base/environment.h"
#include "base/files.h"
#include "log/log.h"
#include "log/logger.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"nimbo_openwrt"};
constexpr std::string_view kWaiting =
    "daemon 未配置（未登录/无缓存节点），等待登录；不作为错误上报";

std::string marker_path() { return join_path(temp_directory(), "openwrt.awaiting_login"); }

/// The marker names the data directory, which another instance may not share.
bool waited_before(const std::string& data_dir) {
  return read_owned_file(marker_path()).value_or("") == data_dir;
}

}  // namespace

void hold_start_log() { hold_log_lines(); }

void end_login_wait(const std::string& data_dir) {
  release_held_log_lines(HeldLines::Write);
  if (waited_before(data_dir)) std::ignore = remove_file_if_exists(marker_path());
}

void tell_of_login_wait(const std::string& data_dir) {
  // procd hands the standard error to the system log.
  std::ignore = write_all(STDERR_FILENO, fmt::format("{}\n", kWaiting));
  const bool again = waited_before(data_dir);
  if (!release_held_log_lines(again ? HeldLines::DropIfRoutine : HeldLines::Write)) return;
  LOG_WARN(kLog, "{}", kWaiting);
  if (!again) std::ignore = write_file_atomically(marker_path(), data_dir);
}

}  // namespace nimbo
