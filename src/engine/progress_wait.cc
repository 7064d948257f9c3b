#include "engine/progress_wait.h"

#include <algorithm>

#include "base/format.h"
#include "base/process_time.h"

namespace nimbo {
namespace {

int64_t whole_seconds(Clock::duration duration) {
  return std::chrono::duration_cast<Seconds>(duration).count();
}

}  // namespace

ProgressSource cpu_time_of(pid_t pid) {
  return [pid] { return process_cpu_time(pid); };
}

ProgressWait::ProgressWait(ProgressBound bound, ProgressSource progress, Instant start)
    : bound_(bound),
      progress_(std::move(progress)),
      start_(start),
      deadline_(start + std::min(bound.patience, bound.ceiling)),
      window_start_(start),
      window_cpu_(progress_()) {}

bool ProgressWait::may_go_on(Instant now) {
  // At the deadline a shorter window counts too, or a patience shorter than one could never grow.
  if (now - window_start_ >= kProgressWindow || (now >= deadline_ && now > window_start_))
    look(now);
  return now < deadline_;
}

void ProgressWait::look(Instant now) {
  std::optional<Millis> cpu = progress_();
  if (cpu) *cpu -= left_out_;
  const Clock::duration window = now - window_start_;
  if (cpu && window_cpu_ && (*cpu - *window_cpu_) * kLeastProgressShare >= window)
    deadline_ = std::max(deadline_, std::min(now + kProgressGrace, start_ + bound_.ceiling));
  window_start_ = now;
  window_cpu_ = cpu;
}

std::string ProgressWait::reason(Instant now) const {
  const int64_t waited = whole_seconds(now - start_);
  if (at_ceiling(now))
    return fmt::format("已等 {}s，达到上限，引擎仍在运算", whole_seconds(bound_.ceiling));
  if (extended())
    return fmt::format("已等 {}s，引擎近 {}s 未再占用处理器", waited,
                       whole_seconds(kProgressGrace));
  return fmt::format("{}s 内引擎未见进展", whole_seconds(bound_.patience));
}

}  // namespace nimbo
