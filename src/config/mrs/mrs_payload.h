#pragma once

// The two payloads of an MRS file. Every count in them is checked against the bytes that are left.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/mrs/mrs.h"

namespace nimbo {

template <typename T>
using MrsResult = Result<T, MrsDecodeError>;

/// The first eight bytes, big-endian.
uint64_t mrs_number(std::string_view bytes);

/// Reads through a decompressed body. Every failure is `BadPayload`.
class MrsCursor {
 public:
  explicit MrsCursor(std::string_view bytes) : rest_(bytes) {}

  MrsResult<std::string_view> read_bytes(uint64_t size);
  MrsResult<uint64_t> read_number();
  /// A count from 1 to 2^26, and then the bytes of that many elements.
  MrsResult<std::string_view> read_array(size_t element_size);

 private:
  std::string_view rest_;
};

MrsResult<std::vector<std::string>> mrs_read_ranges(MrsCursor& cursor, size_t limit);
MrsResult<std::vector<std::string>> mrs_read_domains(MrsCursor& cursor, size_t limit);

}  // namespace nimbo
