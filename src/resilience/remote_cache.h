#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace nimbo {

/// What is remembered of one address between processes: its last good body, enciphered, and the
/// time of its last failure. The files lie in the temporary directory, sparing the flash. Since
/// anyone may write there, a cache folder that is not our own leaves the cache empty.
class RemoteCache {
 public:
  static constexpr Seconds kFreshFor = 300s;
  static constexpr Seconds kFailureCountsFor = 90s;

  struct Body {
    std::string text;
    Seconds age;
  };

  explicit RemoteCache(std::string_view url);

  std::optional<Body> body() const;
  bool failed_recently() const;

  /// Also forgets the failure.
  void store(std::string_view text) const;
  void record_failure() const;

  const std::string& remote_cache_path() const { return path_; }
  std::string remote_fail_path() const { return path_ + ".fail"; }

 private:
  bool owns_folder() const;
  bool make_folder() const;

  std::string folder_;
  std::string path_;
};

}  // namespace nimbo
