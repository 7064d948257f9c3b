#include <signal.h>

#include "engine/mihomo/mihomo_engine.h"
#include "engine/mihomo/root_engine.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_engine::mihomo"};

void stop_root(const RootEngine& root, const EngineTimings& timings) {
  LOG_INFO(kLog, "[mihomo] 停止 TUN root 进程 PID={}", root.pid);
  if (stop_tun_root_process(root, timings.root_stop)) {
    LOG_INFO(kLog, "[mihomo] ✓ TUN root 进程已停止");
  } else {
    LOG_ERROR(kLog, "[mihomo] TUN root 进程未在限时内退出,可能残留 pid={}", root.pid);
  }
}

void stop_child(std::unique_ptr<EngineProcess> process, const EngineTimings& timings) {
  Child& child = process->child();
  LOG_INFO(kLog, "[mihomo] 正在停止引擎 PID=Some({})", child.pid());
  LOG_DEBUG(kLog, "[mihomo] 发送 SIGTERM 给 PID={}", child.pid());
  std::ignore = child.signal(SIGTERM);
  if (const std::optional<ExitStatus> status = child.wait_for(timings.stop_grace)) {
    LOG_INFO(kLog, "[mihomo] ✓ 引擎已停止: {}", *status);
  } else {
    LOG_WARN(kLog, "[mihomo] SIGTERM {}s 超时，强制 SIGKILL", timings.stop_grace / 1s);
    std::ignore = process->kill();
  }
}

}  // namespace

void stop_mihomo(MihomoEngine& engine) {
  std::jthread watcher;  // Joined after the lock, which it may be waiting for, is released.
  EngineLock lock(engine.mutex);
  LOG_INFO(kLog, "[mihomo] stop() 被调用: state={}, has_process={}, has_root_pid={}", engine.state,
           engine.child != nullptr, engine.root.has_value());
  engine.state = EngineState::Stopping;
  watcher = std::move(engine.watcher);

  if (const std::optional<RootEngine> root = std::exchange(engine.root, std::nullopt)) {
    stop_root(*root, engine.timings);
  } else if (std::unique_ptr<EngineProcess> process = std::move(engine.child)) {
    lock.unlock();
    stop_child(std::move(process), engine.timings);
    lock.lock();
  }
  if (engine.state == EngineState::Stopping) engine.state = EngineState::Idle;
}

}  // namespace nimbo
