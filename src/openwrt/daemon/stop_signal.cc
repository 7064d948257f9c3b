#include "openwrt/daemon/stop_signal.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

#include "base/descriptor.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"nimbo_openwrt::daemon"};

std::atomic<int> stop_flag = 0;
// Never closed: a signal may come at any time. Never drained either, as the request is final.
std::atomic<int> wake_write_end = -1;
int wake_read_end = -1;

void on_stop_signal(int) {
  const int saved_errno = errno;
  stop_flag = 1;
  if (wake_write_end >= 0) std::ignore = ::write(wake_write_end, "", 1);
  errno = saved_errno;
}

}  // namespace

void watch_stop_signals() {
  if (auto pipe = make_pipe()) {
    set_nonblocking(pipe->write_end.get());
    wake_read_end = pipe->read_end.release();
    wake_write_end = pipe->write_end.release();
  } else {
    LOG_WARN(kLog, "[daemon] 唤醒管道创建失败，停机将等到本拍睡满（standby 最长 5s）");
  }
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  action.sa_flags = SA_RESTART;
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(number, &action, nullptr);
}

bool stop_signalled() { return stop_flag != 0; }

void sleep_or_wake(Seconds duration) {
  if (stop_signalled()) return;
  if (wake_read_end < 0) {
    sleep_for(duration);
  } else {
    wait_ready(wake_read_end, POLLIN, Clock::now() + duration);
  }
}

}  // namespace nimbo
