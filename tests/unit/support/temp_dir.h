#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace nimbo {

/// A fresh directory that is removed with all it holds. Its calls throw when they fail.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  std::string path(std::string_view name) const;

  /// Creates or replaces the file, and the folders above it. Returns its path.
  std::string write(std::string_view name, std::string_view content, mode_t mode = 0600) const;
  std::string read(std::string_view name) const;
  /// The names in the directory, sorted.
  std::vector<std::string> list() const;

 private:
  std::string path_;
};

}  // namespace nimbo
