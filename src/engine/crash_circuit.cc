#include "engine/crash_circuit.h"

#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_engine::crash_circuit"};

constexpr Seconds kWindow = 60s;
constexpr Seconds kBlock = 30s;
constexpr uint64_t kThreshold = 5;

}  // namespace

void CrashCircuit::record_exit(int exit_code, Instant now) {
  if (exit_code == 0) return;
  uint64_t crashes = 0;
  {
    const auto window = window_.lock();
    if (window->crashes == 0 || std::chrono::floor<Seconds>(now - window->first_crash) > kWindow) {
      *window = {.first_crash = now};
    }
    crashes = ++window->crashes;
    if (crashes < kThreshold) return;
    window->open_until = now + kBlock;
  }
  LOG_ERROR(kLog, "[circuit_breaker] 引擎 {}s 内崩 {} 次,阻止后续 spawn {}s", kWindow.count(),
            crashes, kBlock.count());
}

void CrashCircuit::reset() { window_.set({}); }

std::optional<Seconds> CrashCircuit::blocked_for(Instant now) const {
  const Instant open_until = window_.lock()->open_until;
  if (open_until <= now) return std::nullopt;
  return std::chrono::ceil<Seconds>(open_until - now);
}

}  // namespace nimbo
