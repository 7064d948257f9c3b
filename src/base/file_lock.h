#pragma once

#include <string>

#include "base/descriptor.h"

namespace nimbo {

struct LockError {
  enum class Step { Open, Acquire };

  Step step;
  IoError cause;

  /// Someone else holds the lock.
  bool is_busy() const { return step == Step::Acquire && cause.code == EWOULDBLOCK; }
  std::string to_string() const { return cause.to_string(); }
};

/// An exclusive `flock`, held until the guard or its process ends. It excludes other guards of this
/// process too, so never take one path twice.
class [[nodiscard]] FileLockGuard {
 public:
  /// `path` is a directory, or a file that is created when missing and never written. A link in
  /// the file's place is refused.
  static Result<FileLockGuard, LockError> acquire(const std::string& path);
  /// The same without waiting.
  static Result<FileLockGuard, LockError> try_acquire(const std::string& path);

 private:
  explicit FileLockGuard(UniqueFd file) : file_(std::move(file)) {}
  static Result<FileLockGuard, LockError> lock(const std::string& path, int operation);

  UniqueFd file_;
};

}  // namespace nimbo
