#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace nimbo {

/// Gives the next piece of input, valid until the next call; an empty one at the end.
using ByteSource = std::function<std::string_view()>;

/// Hands the content of the first frame to `sink`, piece by piece. False when the frame is
/// damaged, cut short, or holds more than `max_bytes`.
bool zstd_decode_capped(const ByteSource& source, size_t max_bytes,
                        const std::function<void(std::string_view piece)>& sink);

}  // namespace nimbo
