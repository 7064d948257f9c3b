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

}  // namespace nimbo
