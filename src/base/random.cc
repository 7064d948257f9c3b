#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

#include "base/encoding.h"

namespace nimbo {

std::string random_bytes(size_t count) {
  std::string bytes(count, '\0');
  for (size_t filled = 0; filled < count;) {
    const ssize_t got = ::getrandom(bytes.data() + filled, count - filled, 0);
    if (got >= 0) {
      filled += got;
    } else if (errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
  }
  return bytes;
}

std::string random_uuid() {
  std::string bytes = random_bytes(16);
  bytes[6] = char((bytes[6] & 0x0F) | 0x40);  // version
  bytes[8] = char((bytes[8] & 0x3F) | 0x80);  // variant
  std::string uuid = hex_encode(bytes);
  for (const size_t hyphen : {8, 13, 18, 23}) uuid.insert(hyphen, 1, '-');
  return uuid;
}

}  // namespace nimbo
