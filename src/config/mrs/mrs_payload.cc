#include "config/mrs/mrs_payload.h"

namespace nimbo {
namespace {

constexpr uint64_t kMaxCount = 1 << 26;

}  // namespace

uint64_t mrs_number(std::string_view bytes) {
  uint64_t number = 0;
  for (const char byte : bytes.substr(0, 8)) number = number << 8 | static_cast<uint8_t>(byte);
  return number;
}

MrsResult<std::string_view> MrsCursor::read_bytes(uint64_t size) {
  if (size > rest_.size()) return fail(MrsDecodeError::BadPayload);
  const std::string_view bytes = rest_.substr(0, static_cast<size_t>(size));
  rest_.remove_prefix(bytes.size());
  return bytes;
}

MrsResult<uint64_t> MrsCursor::read_number() {
  const std::string_view bytes = TRY(read_bytes(8));
  return mrs_number(bytes);
}

MrsResult<std::string_view> MrsCursor::read_array(size_t element_size) {
  const uint64_t count = TRY(read_number());
  if (count == 0 || count > kMaxCount) return fail(MrsDecodeError::BadPayload);
  return read_bytes(count * element_size);
}

}  // namespace nimbo
