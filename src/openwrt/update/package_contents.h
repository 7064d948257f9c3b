#pragma once

// A package is one executable or a ustar archive, either of them perhaps gzipped. It is read as it
// unpacks, twice: once to learn what it holds, and once to write out what is installed.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "openwrt/update/processor.h"
#include "openwrt/update/update_error.h"

namespace nimbo {

inline constexpr std::string_view kApplicationMember = "nimbo-openwrt";
inline constexpr std::string_view kEngineMember = "mihomo";
inline constexpr size_t kMinExecutableBytes = 1024;

/// An executable as the survey finds it.
struct PackageMember {
  size_t ordinal =
      0;  ///< Of its header in the archive, from 0; 0 for a package that is no archive.
  uint64_t size = 0;
  std::string head;  ///< Its first bytes, as many as `check_update_binary` reads.
};

/// What a package holds, once it has unpacked to its end.
struct PackageSurvey {
  /// For a package that is no archive: the whole of it.
  std::optional<PackageMember> executable;
  /// Of an archive, the last regular file of each base name. No name ever becomes a path, so none
  /// can do harm. Reading stops at a member that is cut off.
  std::optional<PackageMember> application;
  std::optional<PackageMember> engine;
};

/// `package` is read from its start; it stays the caller's.
UpdateResult<PackageSurvey> survey_package(int package);

/// Takes the bytes of one executable as they unpack.
using MemberWriter = std::function<UpdateResult<void>(std::string_view piece)>;

struct MemberCopy {
  size_t ordinal = 0;
  MemberWriter write;
};

/// Unpacks the package again and hands each member that a copy names to its writer; the whole
/// package, when it is no archive, to the copy of ordinal 0.
UpdateResult<void> copy_package_members(int package, std::span<const MemberCopy> copies);

/// Whether an executable of `size` bytes that begins with `head` is one that this router can run.
UpdateResult<void> check_update_binary(std::string_view head, uint64_t size,
                                       const Processor& processor = build_processor());

}  // namespace nimbo
