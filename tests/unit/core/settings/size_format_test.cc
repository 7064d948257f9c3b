#include "core/settings/size_format.h"

#include "support/assertions.h"

namespace nimbo {
namespace {

TEST(SizeFormat, EachUnitHasItsPrecision) {
  const std::tuple<int64_t, const char*, const char*> cases[] = {
      {-5, "0 B", "0 B/s"},
      {1023, "1023 B", "1023 B/s"},
      {1536, "2 KB", "1.5 KB/s"},
      {2560, "2 KB", "2.5 KB/s"},
      {1 << 20, "1.0 MB", "1.0 MB/s"},
      {3LL << 29, "1.50 GB", "1.5 GB/s"},
      {1LL << 50, "1024.00 TB", "1048576.0 GB/s"},
  };
  for (const auto& [count, bytes, speed] : cases) {
    EXPECT_EQ(format_bytes(count), bytes);
    EXPECT_EQ(format_speed(count), speed);
  }
}

}  // namespace
}  // namespace nimbo
