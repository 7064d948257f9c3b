#include <algorithm>
#include <array>

#include "base/format.h"
#include "base/ip_address.h"
#include "config/mrs/mrs_payload.h"

namespace nimbo {
namespace {

constexpr size_t kAddressSize = 16;
constexpr int kAddressBits = 128;

/// Big-endian, so that arrays compare as the numbers do.
using Address = std::array<uint8_t, kAddressSize>;

constexpr std::array<uint8_t, 12> kIpv4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

Address to_address(std::string_view bytes) {
  Address address;
  std::copy_n(bytes.begin(), address.size(), address.begin());
  return address;
}

bool mrs_is_ipv4_mapped(const Address& address) {
  return std::equal(kIpv4MappedPrefix.begin(), kIpv4MappedPrefix.end(), address.begin());
}

std::string mrs_address_text(const Address& address, bool ipv4) {
  IpAddress ip{.is_v6 = !ipv4};
  std::copy(address.begin() + (ipv4 ? kIpv4MappedPrefix.size() : 0), address.end(),
            ip.bytes.begin());
  return ip.to_string();
}

Address with_bit(Address address, int bit) {
  address[kAddressSize - 1 - bit / 8] |= 1 << bit % 8;
  return address;
}

Address successor(Address address) {
  for (auto byte = address.rbegin(); byte != address.rend(); ++byte) {
    if (++*byte != 0) break;
  }
  return address;
}

struct Block {
  Address last;
  int host_bits = 0;
};

/// The largest aligned block that begins at `start` and does not pass `end`.
Block largest_block(const Address& start, const Address& end) {
  Block block{start};
  while (block.host_bits < kAddressBits) {
    const Address wider = with_bit(block.last, block.host_bits);
    if (wider == block.last || wider > end) break;
    block = {wider, block.host_bits + 1};
  }
  return block;
}

void append_blocks(Address start, const Address& end, size_t limit, std::vector<std::string>& out) {
  const bool ipv4 = mrs_is_ipv4_mapped(start) && mrs_is_ipv4_mapped(end);
  while (start <= end && out.size() < limit) {
    const Block block = largest_block(start, end);
    const int prefix = (ipv4 ? 32 : kAddressBits) - block.host_bits;
    out.push_back(fmt::format("{}/{}", mrs_address_text(start, ipv4), prefix));
    if (block.last == end) return;  // Its successor may wrap round to zero.
    start = successor(block.last);
  }
}

}  // namespace

MrsResult<std::vector<std::string>> mrs_read_ranges(MrsCursor& cursor, size_t limit) {
  std::string_view ranges = TRY(cursor.read_array(2 * kAddressSize));
  std::vector<std::string> blocks;
  for (; !ranges.empty() && blocks.size() < limit; ranges.remove_prefix(2 * kAddressSize)) {
    append_blocks(to_address(ranges), to_address(ranges.substr(kAddressSize)), limit, blocks);
  }
  return blocks;
}

}  // namespace nimbo
