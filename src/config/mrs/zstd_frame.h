#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/result.h"

namespace nimbo {

/// The most memory that a frame may ask for to be unpacked in: its window. Published rule sets,
/// and zstd at every level short of its ultra ones, ask for 8 MiB at most.
inline constexpr size_t kMaxZstdWindowBytes = 8 * kMiB;

enum class ZstdError {
  Damaged,         ///< Damaged or cut short, or no zstd at all.
  TooLarge,        ///< Holds more than it may.
  WindowTooLarge,  ///< Asks for a window over `kMaxZstdWindowBytes`.
};

/// "zstd 窗口超过 8 MiB 上限": why a frame that asks for too large a window is refused.
std::string window_too_large_text();

/// Gives the next piece of input, valid until the next call; an empty one at the end.
using ByteSource = std::function<std::string_view()>;

/// Hands the content of the first frame to `sink`, piece by piece. Fails when the frame holds more
/// than `max_bytes`. Costs the frame's window.
Result<void, ZstdError> zstd_decode_capped(const ByteSource& source, size_t max_bytes,
                                           const std::function<void(std::string_view piece)>& sink);

/// What a frame holds, in a buffer of room for as much as it may hold.
struct ZstdContent {
  std::unique_ptr<char[]> bytes;
  size_t size = 0;

  std::string_view view() const { return {bytes.get(), size}; }
};

/// The content of the first frame of `file`, which is there whole, if it holds at most
/// `max_bytes`. Unpacked at once, it costs no window: only the memory of the content, since the
/// rest of the buffer is never touched.
Result<ZstdContent, ZstdError> zstd_decode_at_once(std::string_view file, size_t max_bytes);

}  // namespace nimbo
