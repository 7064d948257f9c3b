#include "config/geo/geosite_codes.h"

#include <cstdint>
#include <optional>

#include "base/text.h"
#include "config/geo/embedded_assets.h"

namespace nimbo {
namespace {

// Protobuf: a key is a field number and a wire type; field 1 of the list is a site, and field 1 of
// a site is its code.
constexpr uint64_t kLengthDelimited = 2;
constexpr uint64_t kVarint = 0;
constexpr uint64_t kFixed64 = 1;
constexpr uint64_t kFixed32 = 5;

class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}

  bool done() const { return rest_.empty(); }

  std::optional<uint64_t> varint() {
    uint64_t value = 0;
    for (int shift = 0; shift < 64 && !rest_.empty(); shift += 7) {
      const auto byte = static_cast<uint8_t>(rest_.front());
      rest_.remove_prefix(1);
      value |= uint64_t(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return value;
    }
    return std::nullopt;
  }

  std::optional<std::string_view> bytes(uint64_t size) {
    if (size > rest_.size()) return std::nullopt;
    const std::string_view taken = rest_.substr(0, size);
    rest_.remove_prefix(size);
    return taken;
  }

  /// The field's content when it is length-delimited; an empty view after skipping another kind.
  std::optional<std::string_view> field(uint64_t& number) {
    const auto key = varint();
    if (!key) return std::nullopt;
    number = *key >> 3;
    switch (*key & 7) {
      case kLengthDelimited:
        if (const auto size = varint()) return bytes(*size);
        return std::nullopt;
      case kVarint:
        return varint().transform([](uint64_t) { return std::string_view(); });
      case kFixed64:
        return bytes(8).transform([](std::string_view) { return std::string_view(); });
      case kFixed32:
        return bytes(4).transform([](std::string_view) { return std::string_view(); });
      default:
        return std::nullopt;
    }
  }

 private:
  std::string_view rest_;
};

std::optional<std::string_view> site_code(std::string_view site) {
  Reader reader(site);
  while (!reader.done()) {
    uint64_t number = 0;
    const auto content = reader.field(number);
    if (!content) return std::nullopt;
    if (number == 1) return content;
  }
  return std::nullopt;
}

}  // namespace

NameSet read_geosite_codes(std::string_view dat) {
  NameSet codes;
  Reader reader(dat);
  while (!reader.done()) {
    uint64_t number = 0;
    const auto site = reader.field(number);
    if (!site) break;
    if (number != 1) continue;
    if (const auto code = site_code(*site)) codes.insert(to_ascii_lower(*code));
  }
  return codes;
}

const NameSet& embedded_geosite_codes() {
  static const NameSet codes = read_geosite_codes(embedded_asset_bytes("geosite.dat").value_or(""));
  return codes;
}

}  // namespace nimbo
