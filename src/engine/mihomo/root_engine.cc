#include "engine/mihomo/root_engine.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/run_program.h"
#include "base/text.h"
#include "base/utf8.h"
#include "engine/detach_log.h"
#include "log/log.h"
#include "log/thread.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_engine::adapter_common"};

constexpr Millis kStopPoll = 100ms;

/// The whole lines from `offset` on, which moves past them.
IoResult<std::string> read_new_lines(const std::string& path, uint64_t& offset) {
  const UniqueFd file = TRY(open_file(path, O_RDONLY));
  const FileInfo info = TRY(file_info(file.get()));
  if (info.size < offset) offset = 0;  // The helper has emptied it.
  if (::lseek(file.get(), off_t(offset), SEEK_SET) < 0) return fail_errno();
  std::string text = TRY(read_all(file.get(), 2 * kMaxEngineLogBytes));
  const size_t last_break = text.rfind('\n');
  text.resize(last_break == std::string::npos ? 0 : last_break + 1);
  offset += text.size();
  return text;
}

void notice_root_exit(MihomoEngine& engine, pid_t pid) {
  const EngineLock lock(engine.mutex);
  // After a stop, the state belongs to that stop or to a newer engine.
  if (!engine.root || engine.root->pid != pid) return;
  LOG_WARN(kLog, "[mihomo] TUN 进程意外退出 pid={}", pid);
  engine.state = EngineFailure{EngineFailure::Kind::TunExited, fmt::format("pid={}", pid)};
  engine.root.reset();
}

void watch_tun_root_process(MihomoEngine& engine, pid_t pid, const std::string& log_path,
                            std::stop_token stop) {
  uint64_t offset = 0;
  while (sleep_for(engine.timings.root_poll, stop)) {
    if (!process_exists(pid)) return notice_root_exit(engine, pid);
    const std::string text = read_new_lines(log_path, offset).value_or("");
    for (const std::string_view line : split_lines(text)) engine.output.push(tun_log_line(line));
  }
}

}  // namespace

std::string tun_log_line(std::string_view raw_line) { return "[TUN] " + to_utf8_lossy(raw_line); }

std::jthread spawn_root_watcher(MihomoEngine& engine, pid_t pid, std::string log_path) {
  return start_thread("nimbo-root-watch", [&engine, pid, log_path](std::stop_token stop) {
    watch_tun_root_process(engine, pid, log_path, stop);
  });
}

void write_stop_file(const std::string& path) {
  if (const auto written = write_file_atomically(path, "stop"); !written) {
    LOG_ERROR(kLog, "[mihomo] 写 stop 文件失败 path={} err={}", path, written.error().cause);
  }
}

bool stop_tun_root_process(const RootEngine& root, Millis timeout) {
  write_stop_file(root.stop_file);
  std::ignore = run_program({"sudo", "-n", "kill", "-TERM", std::to_string(root.pid)});

  for (const Instant start = Clock::now(); Clock::now() < start + timeout; sleep_for(kStopPoll)) {
    if (process_exists(root.pid)) continue;
    LOG_INFO(kLog, "[mihomo] TUN root 进程已退出 (等待 {}ms) pid={}", elapsed_ms(start), root.pid);
    return true;
  }
  LOG_ERROR(
      kLog,
      "[mihomo] TUN root 进程 {}ms 内未退出,可能残留;下次 TUN 启动 helper 会以 root 清理 pid={}",
      timeout.count(), root.pid);
  return false;
}

}  // namespace nimbo
