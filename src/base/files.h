#pragma once

// Reading and managing files. Writing is base/atomic_file.h.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/descriptor.h"
#include "base/path.h"

namespace nimbo {

inline constexpr size_t kKiB = 1024;
inline constexpr size_t kMiB = 1024 * kKiB;

/// `open(2)`, always close-on-exec and non-blocking: neither the open nor a read or write waits on
/// a FIFO or a device.
IoResult<UniqueFd> open_file(const std::string& path, int flags, mode_t mode = 0600);

/// A file in `directory` that has no name, open for reading and writing: no one else can open it,
/// and nothing of it remains once it is closed.
IoResult<UniqueFd> create_unnamed_file(const std::string& directory);

/// The whole file, also one in /proc; `EFBIG` when it is larger than `max_bytes`, and `EINVAL` for
/// anything but a regular file, such as a FIFO or a device, which callers take for a damaged store.
IoResult<std::string> read_file(const std::string& path, size_t max_bytes = 64 * kMiB);
/// For a directory that others can write to: refuses a link, and a file that is not our user's.
IoResult<std::string> read_owned_file(const std::string& path, size_t max_bytes = kMiB);

/// Two equal values mean the same, unchanged file.
struct FileInfo {
  mode_t mode = 0;
  uid_t owner = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified_ns = 0;  ///< Since the Unix epoch.

  bool is_regular() const;
  bool is_directory() const;
  /// By the wall clock; negative for a time in the future.
  Millis age() const;

  bool operator==(const FileInfo&) const = default;
};

/// Follows links, as the three tests below do.
IoResult<FileInfo> file_info(const std::string& path);
IoResult<FileInfo> file_info(int fd);
bool path_exists(const std::string& path);
bool is_regular_file(const std::string& path);
bool is_directory(const std::string& path);

/// The names in a directory, sorted, without "." and "..".
IoResult<std::vector<std::string>> list_directory(const std::string& path);
/// As `list_directory`, but a link in the place of the directory is refused, not followed.
IoResult<std::vector<std::string>> list_real_directory(const std::string& path);
/// With its parents. One that exists is a success.
IoResult<void> create_directories(const std::string& path);
/// As `create_directories`, for a folder of our own: a link planted in its place is removed and a
/// directory made there, so that nothing written into the folder lands where the link points.
IoResult<void> create_real_directory(const std::string& path);
/// Removes from a folder of our own, and from the folders within it, all but files and folders:
/// symbolic links, files that have another name too, FIFOs, devices and sockets. So a program that
/// opens a file there by its name, as the engine does, writes nowhere else and waits on nothing.
/// The folders are entered only as they are; a link is never followed.
IoResult<void> remove_all_but_plain_files_within(const std::string& path);

IoResult<void> remove_file(const std::string& path);
/// A file that is not there is a success.
IoResult<void> remove_file_if_exists(const std::string& path);
IoResult<void> rename_file(const std::string& from, const std::string& to);
/// Sets the modification time to now.
IoResult<void> touch_file(const std::string& path);
/// The target of a symbolic link.
IoResult<std::string> read_link(const std::string& path);

}  // namespace nimbo
