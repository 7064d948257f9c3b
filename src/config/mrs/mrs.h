#pragma once

// MRS, the engine's binary rule-set format: one zstd frame around a header and a payload.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/mrs/zstd_frame.h"

namespace nimbo {

enum class MrsBehavior { Domain, IpCidr };
/// "domain" or "ipcidr", as a rule provider names it.
std::string_view to_string(MrsBehavior behavior);

enum class MrsDecodeError {
  NotZstd,
  BadHeader,
  BadPayload,
  WindowTooLarge,  ///< The frame asks for more memory than `kMaxZstdWindowBytes`.
};
std::string_view to_string(MrsDecodeError error);

struct MrsHeader {
  MrsBehavior behavior = MrsBehavior::Domain;
  uint32_t rule_count = 0;

  bool operator==(const MrsHeader&) const = default;
};

/// Whether the address's last path segment ends in ".mrs", in any case.
bool url_path_is_mrs(std::string_view url);

/// Reads the start of the decompressed bytes.
std::optional<MrsHeader> mrs_header_parse(std::string_view body);

/// The header of a whole, undamaged file.
Result<MrsHeader, MrsDecodeError> mrs_is_rule_set(std::string_view file);

/// The same for a file that is read in pieces and may decompress to `max_bytes`.
Result<MrsHeader, MrsDecodeError> mrs_scan(const ByteSource& source, size_t max_bytes);

/// The first `limit` entries of a file as texts: CIDR blocks in the file's order, or domains in
/// byte order, without "example.com" where "+.example.com" covers it. Memory is bounded by the
/// decompressed size, or the frame's window if that is larger, and `limit`, whatever the file
/// claims.
Result<std::vector<std::string>, MrsDecodeError> mrs_read_entries(std::string_view file,
                                                                  size_t limit);

}  // namespace nimbo
