// Reads the input as an MRS file, and then as the content of one: few mutations of a zstd frame
// would get as far as the payload.

#include <zstd.h>

#include <cstdint>
#include <cstdlib>

#include "base/bytes.h"
#include "config/mrs/mrs.h"

namespace {

constexpr size_t kLimit = 100;

void read_file(std::string_view file) {
  const auto header = nimbo::mrs_is_rule_set(file);
  const auto entries = nimbo::mrs_read_entries(file, kLimit);
  if (entries && (!header || entries->size() > kLimit)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  read_file(nimbo::as_chars(data, size));

  std::string frame(ZSTD_compressBound(size), '\0');
  frame.resize(ZSTD_compress(frame.data(), frame.size(), data, size, 1));
  read_file(frame);
  return 0;
}
