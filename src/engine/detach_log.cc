#include "engine/detach_log.h"

#include <fcntl.h>

#include "base/environment.h"
#include "base/files.h"
#include "base/run_program.h"
#include "base/text.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_engine::adapter_common"};

bool remove_old_detach_log(const std::string& path, std::string_view engine_name) {
  const auto removed = remove_file_if_exists(path);
  if (!removed) {
    LOG_WARN(kLog, "[adapter] 删除旧 detach 日志失败 engine={} path={} err={}", engine_name, path,
             removed.error());
  }
  return removed.has_value();
}

}  // namespace

bool detach_mode_enabled() { return get_env("NIMBO_DETACH") == "1"; }

std::string detach_log_path(std::string_view data_dir, std::string_view engine_name) {
  return fmt::format("{}/{}-stdio.log", trim_end(data_dir, "/\\"), engine_name);
}

size_t detach_log_cursor(std::string_view data_dir, std::string_view engine_name) {
  if (is_blank(data_dir)) return 0;
  const std::string path = detach_log_path(data_dir, engine_name);
  if (remove_old_detach_log(path, engine_name)) return 0;
  const auto text = read_file(path);
  if (text) return split_lines(*text).size();
  LOG_WARN(kLog, "[adapter] 读取残留 detach 日志失败,游标归零 engine={} path={} err={}",
           engine_name, path, text.error());
  return 0;
}

UniqueFd open_detach_log(std::string_view data_dir, std::string_view engine_name) {
  if (!is_blank(data_dir)) {
    const std::string path = detach_log_path(data_dir, engine_name);
    if (!remove_old_detach_log(path, engine_name)) {
      LOG_WARN(kLog, "[adapter] detach 日志未能重建,本轮续写旧文件 engine={} path={}", engine_name,
               path);
    }
    auto file = open_file(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK);
    if (file) {
      LOG_INFO(kLog, "[{}] detach stdio → {}", engine_name, path);
      return *std::move(file);
    }
    LOG_WARN(kLog, "[adapter] 打开 detach 日志失败 engine={} path={} err={}", engine_name, path,
             file.error());
  }
  LOG_WARN(kLog, "[{}] detach 日志无法落盘,退回 /dev/null(启动失败原因将无处可查)", engine_name);
  return {};
}

std::string log_size_guard_command(std::string_view file) {
  return fmt::format("SZ=$(wc -c < {0} 2>/dev/null || echo 0); [ $((SZ)) -gt {1} ] && : > {0}",
                     file, kMaxEngineLogBytes);
}

void start_detach_log_watchdog(pid_t pid, const std::string& path) {
  const std::string script =
      fmt::format(R"((while kill -0 "$1" 2>/dev/null; do {}; sleep 2; done) >/dev/null 2>&1 &)",
                  log_size_guard_command(R"("/proc/$1/fd/1")"));
  const auto shell =
      run_program({"sh", "-c", script, "_", std::to_string(pid)}, {.new_session = true});
  if (!shell) {
    LOG_WARN(kLog, "[adapter] detach 日志看门狗启动失败，上限失效 pid={} err={}", pid,
             shell.error());
  } else if (!shell->status.success()) {
    LOG_WARN(kLog, "[adapter] detach 日志看门狗退出异常 pid={} code={}", pid,
             debug_form(shell->status.code));
  } else {
    LOG_INFO(kLog, "[adapter] detach 日志截断看门狗已起 pid={} path={}", pid, path);
  }
}

}  // namespace nimbo
