#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "base/scope_exit.h"

namespace nimbo {
namespace {

IoResult<void> check(int status) {
  if (status < 0) return fail_errno();
  return {};
}

FileInfo to_file_info(const struct stat& status) {
  return {.mode = status.st_mode,
          .owner = status.st_uid,
          .device = status.st_dev,
          .inode = status.st_ino,
          .size = uint64_t(status.st_size),
          .modified_ns = int64_t{status.st_mtim.tv_sec} * 1'000'000'000 + status.st_mtim.tv_nsec};
}

IoResult<std::vector<std::string>> list_opened_directory(UniqueFd file) {
  DIR* const directory = ::fdopendir(file.get());
  if (!directory) return fail_errno();
  std::ignore = file.release();  // The stream owns it now.
  const ScopeExit close([&] { ::closedir(directory); });

  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(directory)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  std::ranges::sort(names);
  return names;
}

}  // namespace

IoResult<UniqueFd> open_file(const std::string& path, int flags, mode_t mode) {
  // A FIFO in the place of a file would hold the open until a writer or reader came.
  UniqueFd file(::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode));
  if (!file) return fail_errno();
  return file;
}

IoResult<UniqueFd> create_unnamed_file(const std::string& directory) {
  IoResult<UniqueFd> file = open_file(directory, O_RDWR | O_TMPFILE | O_EXCL);
  if (file || (file.error().code != EOPNOTSUPP && file.error().code != EISDIR)) return file;
  // A file system without unnamed files: a name of our own, removed at once.
  std::string path = join_path(directory, "unnamed.XXXXXX");
  UniqueFd named(::mkostemp(path.data(), O_CLOEXEC));
  if (!named) return fail_errno();
  TRY(remove_file(path));
  return named;
}

IoResult<std::string> read_file(const std::string& path, size_t max_bytes) {
  const UniqueFd file = TRY(open_file(path, O_RDONLY));
  const FileInfo info = TRY(file_info(file.get()));
  if (!info.is_regular()) return fail_errno(EINVAL);
  if (info.size > max_bytes) return fail_errno(EFBIG);
  return read_all(file.get(), max_bytes, size_t(info.size));
}

IoResult<std::string> read_owned_file(const std::string& path, size_t max_bytes) {
  const UniqueFd file = TRY(open_file(path, O_RDONLY | O_NOFOLLOW));
  const FileInfo info = TRY(file_info(file.get()));
  if (!info.is_regular() || info.owner != ::geteuid()) return fail_errno(EPERM);
  return read_all(file.get(), max_bytes);
}

bool FileInfo::is_regular() const { return S_ISREG(mode); }

bool FileInfo::is_directory() const { return S_ISDIR(mode); }

Millis FileInfo::age() const { return Millis(int64_t(now_unix_ms()) - modified_ns / 1'000'000); }

IoResult<FileInfo> file_info(const std::string& path) {
  struct stat status;
  TRY(check(::stat(path.c_str(), &status)));
  return to_file_info(status);
}

IoResult<FileInfo> file_info(int fd) {
  struct stat status;
  TRY(check(::fstat(fd, &status)));
  return to_file_info(status);
}

bool path_exists(const std::string& path) { return file_info(path).has_value(); }

bool is_regular_file(const std::string& path) {
  return file_info(path).value_or(FileInfo{}).is_regular();
}

bool is_directory(const std::string& path) {
  return file_info(path).value_or(FileInfo{}).is_directory();
}

IoResult<std::vector<std::string>> list_directory(const std::string& path) {
  return list_opened_directory(TRY(open_file(path, O_RDONLY | O_DIRECTORY)));
}

IoResult<std::vector<std::string>> list_real_directory(const std::string& path) {
  return list_opened_directory(TRY(open_file(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW)));
}

IoResult<void> create_directories(const std::string& path) {
  if (path.empty() || is_directory(path)) return {};
  TRY(create_directories(std::string(parent_path(path))));
  const IoResult<void> made = check(::mkdir(path.c_str(), 0777));
  if (!made && is_directory(path)) return {};  // Another process was quicker.
  return made;
}

IoResult<void> create_real_directory(const std::string& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) TRY(remove_file(path));
  TRY(create_directories(path));
  // Whoever planted the link may plant it again.
  TRY(check(::lstat(path.c_str(), &status)));
  return S_ISDIR(status.st_mode) ? IoResult<void>() : fail_errno(ENOTDIR);
}

IoResult<void> remove_all_but_plain_files_within(const std::string& path) {
  for (const std::string& name : TRY(list_real_directory(path))) {
    const std::string entry = join_path(path, name);
    struct stat status;
    if (::lstat(entry.c_str(), &status) != 0) continue;  // Gone meanwhile.
    if (S_ISDIR(status.st_mode)) {
      TRY(remove_all_but_plain_files_within(entry));
    } else if (!S_ISREG(status.st_mode) || status.st_nlink > 1) {
      TRY(remove_file_if_exists(entry));
    }
  }
  return {};
}

IoResult<void> remove_file(const std::string& path) { return check(::unlink(path.c_str())); }

IoResult<void> remove_file_if_exists(const std::string& path) {
  const IoResult<void> removed = remove_file(path);
  if (!removed && removed.error().is_missing()) return {};
  return removed;
}

IoResult<void> rename_file(const std::string& from, const std::string& to) {
  return check(::rename(from.c_str(), to.c_str()));
}

IoResult<void> touch_file(const std::string& path) {
  return check(::utimensat(AT_FDCWD, path.c_str(), nullptr, 0));
}

IoResult<std::string> read_link(const std::string& path) {
  char target[PATH_MAX];
  const ssize_t size = ::readlink(path.c_str(), target, sizeof target);
  if (size < 0) return fail_errno();
  return std::string(target, size);
}

}  // namespace nimbo
