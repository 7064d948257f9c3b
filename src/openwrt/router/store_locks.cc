#include "openwrt/router/store_locks.h"

#include "base/format.h"
#include "log/log.h"
#include "storage/store_names.h"

namespace nimbo {

namespace {

constexpr LogTarget kLog{"nimbo_openwrt::firewall"};

std::string lock_failure(std::string_view name, const LockError& error) {
  const std::string_view step = error.step == LockError::Step::Open ? "open" : "acquire";
  return fmt::format("{} {} lock failed: {}", step, name, error);
}

Result<FileLockGuard, LockError> wait_for_lock(const std::string& data_dir, std::string_view name,
                                               Millis patience) {
  constexpr Millis kPoll = 50ms;
  for (const Instant deadline = Clock::now() + patience;; sleep_for(kPoll)) {
    auto lock = FileLockGuard::try_acquire(opaque_file_path(data_dir, name));
    if (lock || !lock.error().is_busy() || Clock::now() >= deadline) return lock;
  }
}

}  // namespace

TextResult<FileLockGuard> acquire_file_lock(const std::string& data_dir, std::string_view name) {
  return map_error(FileLockGuard::acquire(opaque_file_path(data_dir, name)),
                   [&](const LockError& error) { return lock_failure(name, error); });
}

std::optional<FileLockGuard> try_acquire_file_lock(const std::string& data_dir,
                                                   std::string_view name) {
  auto lock = FileLockGuard::try_acquire(opaque_file_path(data_dir, name));
  if (!lock) return std::nullopt;
  return *std::move(lock);
}

std::optional<FileLockGuard> lock_router_network(const std::string& data_dir, Millis patience) {
  auto lock = wait_for_lock(data_dir, "network.lock", patience);
  if (!lock) return std::nullopt;
  return *std::move(lock);
}

TextResult<FileLockGuard> lock_diversion(const std::string& data_dir) {
  constexpr std::string_view kName = "diversion.lock";
  auto lock = FileLockGuard::try_acquire(opaque_file_path(data_dir, kName));
  if (!lock && lock.error().is_busy()) {
    LOG_INFO(kLog, "等 firewall 独占锁: 另一进程正在改防火墙，至多 {}s", kNetworkHandover.count());
    lock = wait_for_lock(data_dir, kName, kNetworkHandover);
  }
  return map_error(std::move(lock),
                   [&](const LockError& error) { return lock_failure(kName, error); });
}

}  // namespace nimbo
