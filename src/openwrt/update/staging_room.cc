#include "openwrt/update/staging_room.h"

#include <linux/magic.h>
#include <sys/statfs.h>

#include <algorithm>
#include <optional>

#include "openwrt/router/process_figures.h"

namespace nimbo {

uint64_t staging_room(const std::string& directory, std::string_view meminfo) {
  struct statfs status;
  if (::statfs(directory.c_str(), &status) != 0) return 0;
  // The magic numbers are 32-bit, and a 32-bit processor's word holds them as signed.
  const auto type = static_cast<uint32_t>(status.f_type);
  const bool in_memory = type == TMPFS_MAGIC || type == RAMFS_MAGIC;
  uint64_t room = status.f_blocks == 0 && in_memory
                      ? UINT64_MAX
                      : uint64_t(status.f_bavail) * uint64_t(status.f_bsize);
  if (!in_memory) return room;
  // A kernel too old to tell what is available tells what is free.
  const std::optional<uint32_t> available = kibibytes_in(meminfo, "MemAvailable:").or_else([&] {
    return kibibytes_in(meminfo, "MemFree:");
  });
  if (!available) return room;
  const uint64_t memory = uint64_t{*available} * 1024;
  return std::min(room, memory - std::min(memory, kMemoryKeptFree));
}

}  // namespace nimbo
