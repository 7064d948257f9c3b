#pragma once

// A package is one executable or a ustar archive, either of them perhaps gzipped.

#include <optional>
#include <string>
#include <string_view>

#include "openwrt/update/processor.h"
#include "openwrt/update/update_error.h"

namespace nimbo {

inline constexpr std::string_view kApplicationMember = "nimbo-openwrt";
inline constexpr std::string_view kEngineMember = "mihomo";
inline constexpr size_t kMinExecutableBytes = 1024;

/// Undoes gzip, with the system's program; anything else comes back as it is.
UpdateResult<std::string> unpack_package(std::string package);

bool is_tar_archive(std::string_view bytes);

/// Views into the archive.
struct PackageMembers {
  std::optional<std::string_view> application;
  std::optional<std::string_view> engine;
};

/// The last regular file of each base name. No name ever becomes a path, so none can do harm.
/// Reading stops at a member that is cut off.
PackageMembers find_package_members(std::string_view archive);

/// Whether the bytes are an executable that this router can run.
UpdateResult<void> check_update_binary(std::string_view bytes,
                                       const Processor& processor = build_processor());

}  // namespace nimbo
