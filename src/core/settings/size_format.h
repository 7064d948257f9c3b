#pragma once

#include <cstdint>
#include <string>

namespace nimbo {

/// "1023 B", "2 KB", "1.0 MB", "1.00 GB", "1.00 TB". A negative count reads as 0.
std::string format_bytes(int64_t bytes);

/// "1023 B/s", "1.5 KB/s", "1.0 MB/s", "1.0 GB/s". A negative rate reads as 0.
std::string format_speed(int64_t bytes_per_second);

}  // namespace nimbo
