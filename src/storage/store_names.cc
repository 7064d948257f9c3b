#include "storage/store_names.h"

#include <functional>

#include "base/atomic_file.h"
#include "base/files.h"
#include "base/text.h"
#include "base/utf8.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_config::filenames"};

std::string name_seed(std::string_view dir) {
  const IoResult<std::string> chosen = read_file(join_path(dir, "dgid"), kMiB);
  return chosen && is_utf8(*chosen) ? *chosen : std::string(dir);
}

// FNV-1a's 32-bit constants, but never cut to 32 bits. Existing files are named by this.
uint64_t name_hash(std::string_view key) {
  uint64_t hash = 0x811c9dc5;
  for (const uint8_t byte : key) hash = (hash ^ byte) * 0x01000193;
  return hash;
}

TextResult<void> move_file(const std::string& from, const std::string& to) {
  if (rename_file(from, to)) return {};
  const IoResult<std::string> content = read_file(from);
  if (!content) return fail(content.error().to_string());
  TRY(map_error(write_file_atomically(to, *content), std::mem_fn(&WriteError::to_string)));
  return map_error(remove_file(from), std::mem_fn(&IoError::to_string));
}

}  // namespace

std::string resolve_data_dir(std::string_view data_dir) {
  const std::string_view last = file_name(data_dir);
  const bool is_engine_dir = last == "mihomo" || last == "xray" || last == "sing-box";
  return std::string(is_engine_dir ? parent_path(data_dir) : data_dir);
}

std::string opaque_file_name(std::string_view dir, std::string_view logical_name) {
  const uint64_t hash = name_hash(std::string(trim(name_seed(dir))).append(logical_name));
  return fmt::format("{:08x}.{:04x}", hash >> 32, hash & 0xFFFF);
}

std::string opaque_file_path(std::string_view dir, std::string_view logical_name) {
  return fmt::format("{}/{}", trim_end(dir, "/"), opaque_file_name(dir, logical_name));
}

void migrate_to_opaque_name(std::string_view dir, std::string_view plain_name,
                            std::string_view logical_name) {
  const std::string from = join_path(dir, plain_name);
  if (!path_exists(from)) return;
  const std::string to = opaque_file_path(dir, logical_name);
  if (path_exists(to)) return;
  if (const TextResult<void> moved = move_file(from, to); !moved) {
    LOG_WARN(kLog, "[filenames] 迁移失败 from={} error={}", from, moved.error());
  }
}

}  // namespace nimbo
