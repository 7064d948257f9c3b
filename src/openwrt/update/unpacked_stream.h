#pragma once

#include <optional>
#include <span>

#include "base/child.h"
#include "base/files.h"
#include "openwrt/update/update_error.h"

namespace nimbo {

/// The most that a package may unpack to: the largest engine that a router can keep, with room to
/// grow. The bytes go from gzip to the files that they become and are never held whole, so this
/// bounds the writes and the time, not the memory.
inline constexpr uint64_t kMaxUnpackedBytes = 96 * kMiB;

/// The bytes of a package as they unpack, from the first to the last. A gzipped package is undone
/// by the system's gzip as it is read; what it cannot unpack, and more than `kMaxUnpackedBytes`,
/// fails as "luci_upd_decompress_failed". For one thread.
class UnpackedStream {
 public:
  /// Reads `package` from its start. It stays the caller's, and open while this is read.
  static UpdateResult<UnpackedStream> open(int package);

  /// Fills `buffer` as far as the bytes go: with fewer bytes only at the end, and a gzipped
  /// package ends only once gzip has ended well.
  UpdateResult<size_t> read(std::span<char> buffer);

 private:
  UnpackedStream(int package, std::optional<Child> gzip, UniqueFd output);

  UpdateResult<size_t> read_once(std::span<char> buffer);
  UpdateResult<void> finish_gzip();

  int package_;
  std::optional<Child> gzip_;
  UniqueFd output_;  ///< gzip's; empty when the package is not gzipped, or gzip has ended.
  uint64_t unpacked_ = 0;
  Instant deadline_;
};

}  // namespace nimbo
