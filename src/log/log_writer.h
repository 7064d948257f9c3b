#pragma once

#include <string>
#include <string_view>

#include "base/files.h"
#include "log/log_record.h"

namespace nimbo {

/// Appends to "<prefix>-<YYYYMMDD>.log", which other processes append to, rotate and delete as
/// well. A full file becomes the next ".log.<n>", and the oldest files go when the directory is
/// full. One thread at a time.
class LogWriter {
 public:
  static constexpr uint64_t kVolumeBytes = 256 * kKiB;
  static constexpr uint64_t kDirectoryBytes = kMiB;

  /// `heading`, unless empty, becomes the first record of each file.
  LogWriter(std::string directory, std::string prefix, std::string heading, LogForm form);

  /// Drops the record when it cannot be written.
  void append(std::string_view text, const CivilTime& now);

 private:
  bool can_append_to(const std::string& path) const;
  void open(const std::string& path);
  void rotate(const std::string& path) const;
  void make_room(const std::string& live_path) const;

  const std::string directory_;
  const std::string prefix_;
  const std::string heading_;
  const LogForm form_;
  UniqueFd file_;
  uint64_t inode_ = 0;
};

}  // namespace nimbo
