#include "openwrt/router/store_locks.h"

#include "base/format.h"
#include "storage/store_names.h"

namespace nimbo {

TextResult<FileLockGuard> acquire_file_lock(const std::string& data_dir, std::string_view name) {
  return map_error(FileLockGuard::acquire(opaque_file_path(data_dir, name)), [&](LockError error) {
    const std::string_view step = error.step == LockError::Step::Open ? "open" : "acquire";
    return fmt::format("{} {} lock failed: {}", step, name, error);
  });
}

std::optional<FileLockGuard> try_acquire_file_lock(const std::string& data_dir,
                                                   std::string_view name) {
  auto lock = FileLockGuard::try_acquire(opaque_file_path(data_dir, name));
  if (!lock) return std::nullopt;
  return *std::move(lock);
}

std::optional<FileLockGuard> lock_router_network(const std::string& data_dir, Millis patience) {
  constexpr Millis kPoll = 50ms;
  for (const Instant deadline = Clock::now() + patience;; sleep_for(kPoll)) {
    auto lock = FileLockGuard::try_acquire(opaque_file_path(data_dir, "network.lock"));
    if (lock) return *std::move(lock);
    if (!lock.error().is_busy() || Clock::now() >= deadline) return std::nullopt;
  }
}

}  // namespace nimbo
