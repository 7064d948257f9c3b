#pragma once

#include <fcntl.h>

#include <optional>
#include <string>

#include "base/files.h"
#include "base/guarded.h"

namespace nimbo {

/// A value that is costly to work out from a file, kept until the file changes. Thread-safe.
template <typename T>
class FileMemo {
 public:
  /// Callers that arrive during `compute()` wait for its result. That of a missing file is not
  /// kept.
  template <typename Compute>
  T get(const std::string& path, Compute compute) {
    IoResult<UniqueFd> file = open_file(path, O_PATH);
    const IoResult<FileInfo> info = file ? file_info(file->get()) : fail(file.error());

    const auto access = entry_.lock();
    std::optional<Entry>& entry = *access;
    if (entry && info && entry->info == *info) return entry->value;
    entry.reset();
    T value = compute();
    if (info) entry = Entry{*std::move(file), *info, value};
    return value;
  }

 private:
  struct Entry {
    // Held so that no successor is given the same inode: on flash, times tell little.
    UniqueFd file;
    FileInfo info;
    T value;
  };

  Guarded<std::optional<Entry>> entry_;
};

}  // namespace nimbo
