#include "base/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include "base/files.h"

namespace nimbo {

Result<FileLockGuard, LockError> FileLockGuard::acquire(const std::string& path) {
  return lock(path, LOCK_EX);
}

Result<FileLockGuard, LockError> FileLockGuard::try_acquire(const std::string& path) {
  return lock(path, LOCK_EX | LOCK_NB);
}

Result<FileLockGuard, LockError> FileLockGuard::lock(const std::string& path, int operation) {
  // A planted link must not make us create, or open for writing, a file that it names.
  IoResult<UniqueFd> file = open_file(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (!file && file.error().code == EISDIR) file = open_file(path, O_RDONLY | O_DIRECTORY);
  if (!file) return fail(LockError{LockError::Step::Open, file.error()});

  while (::flock(file->get(), operation) < 0) {
    if (errno != EINTR) return fail(LockError{LockError::Step::Acquire, IoError{}});
  }
  return FileLockGuard(*std::move(file));
}

}  // namespace nimbo
