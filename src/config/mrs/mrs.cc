#include "config/mrs/mrs.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/files.h"
#include "base/text.h"
#include "config/mrs/mrs_payload.h"

namespace nimbo {
namespace {

constexpr std::string_view kMagic = "MRS\x01";
constexpr std::string_view kPayloadVersion = "\x01";
constexpr size_t kHeaderSize = 13;
constexpr size_t kMaxBodySize = 32 * kMiB;

ByteSource all_at_once(std::string_view bytes) {
  return [bytes]() mutable { return std::exchange(bytes, {}); };
}

MrsDecodeError error_of(ZstdError error) {
  return error == ZstdError::WindowTooLarge ? MrsDecodeError::WindowTooLarge
                                            : MrsDecodeError::NotZstd;
}

MrsResult<ZstdContent> decompress(std::string_view file) {
  return map_error(zstd_decode_at_once(file, kMaxBodySize), error_of);
}

}  // namespace

std::string_view to_string(MrsBehavior behavior) {
  return behavior == MrsBehavior::Domain ? "domain" : "ipcidr";
}

std::string_view to_string(MrsDecodeError error) {
  constexpr std::string_view kNames[] = {"NotZstd", "BadHeader", "BadPayload", "WindowTooLarge"};
  return kNames[std::to_underlying(error)];
}

bool url_path_is_mrs(std::string_view url) {
  return to_ascii_lower(url.substr(0, url.find_first_of("?#"))).ends_with(".mrs");
}

std::optional<MrsHeader> mrs_header_parse(std::string_view body) {
  if (body.size() < kHeaderSize || !body.starts_with(kMagic)) return std::nullopt;
  const char behavior = body[kMagic.size()];
  if (behavior != 0 && behavior != 1) return std::nullopt;

  const auto count = static_cast<int64_t>(mrs_number(body.substr(kMagic.size() + 1)));
  return MrsHeader{
      behavior == 0 ? MrsBehavior::Domain : MrsBehavior::IpCidr,
      static_cast<uint32_t>(std::clamp<int64_t>(count, 0, std::numeric_limits<uint32_t>::max()))};
}

MrsResult<MrsHeader> mrs_is_rule_set(std::string_view file) {
  return mrs_scan(all_at_once(file), kMaxBodySize);
}

MrsResult<MrsHeader> mrs_scan(const ByteSource& source, size_t max_bytes) {
  std::string head;
  const auto keep_head = [&](std::string_view piece) {
    head += piece.substr(0, kHeaderSize - head.size());
  };
  TRY(map_error(zstd_decode_capped(source, max_bytes, keep_head), error_of));
  const std::optional<MrsHeader> header = mrs_header_parse(head);
  if (!header) return fail(MrsDecodeError::BadHeader);
  return *header;
}

MrsResult<std::vector<std::string>> mrs_read_entries(std::string_view file, size_t limit) {
  const ZstdContent content = TRY(decompress(file));
  const std::string_view body = content.view();
  const std::optional<MrsHeader> header = mrs_header_parse(body);
  if (!header) return fail(MrsDecodeError::BadHeader);

  MrsCursor cursor(body.substr(kHeaderSize));
  const uint64_t reserved_size = TRY(cursor.read_number());
  TRY(cursor.read_bytes(reserved_size));
  if (cursor.read_bytes(1) != kPayloadVersion) return fail(MrsDecodeError::BadPayload);
  return header->behavior == MrsBehavior::Domain ? mrs_read_domains(cursor, limit)
                                                 : mrs_read_ranges(cursor, limit);
}

}  // namespace nimbo
