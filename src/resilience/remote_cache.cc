#include "resilience/remote_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/digest.h"
#include "base/environment.h"
#include "base/files.h"
#include "base/path.h"
#include "base/text.h"
#include "log/log.h"
#include "storage/cipher.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::remote_source"};

/// Older versions recorded a failure by writing this in place of the body.
constexpr std::string_view kFailureMarker = "__nimbo_remote_fail__";

/// Nothing for a time in the future.
std::optional<Seconds> file_age_secs(const std::string& path) {
  const IoResult<FileInfo> info = file_info(path);
  if (!info || info->age() < 0ms) return std::nullopt;
  return std::chrono::floor<Seconds>(info->age());
}

bool is_recent_failure(const std::string& path) {
  const std::optional<Seconds> age = file_age_secs(path);
  return age && *age <= RemoteCache::kFailureCountsFor;
}

std::string read_cache_file(const std::string& path) {
  return read_owned_file(path, 32 * kMiB).value_or("");
}

}  // namespace

RemoteCache::RemoteCache(std::string_view url)
    : folder_(join_path(temp_directory(), "nimbo-remote-cache")),
      path_(fmt::format("{}/{:x}", folder_, siphash13(std::string(url) + '\xff'))) {}

std::optional<RemoteCache::Body> RemoteCache::body() const {
  const std::optional<Seconds> age = file_age_secs(path_);
  if (!age || !owns_folder()) return std::nullopt;
  const std::string stored = read_cache_file(path_);
  if (stored == kFailureMarker) return std::nullopt;
  std::string text = decrypt_for_storage(stored);
  if (is_blank(text) || text == kFailureMarker) return std::nullopt;
  return Body{std::move(text), *age};
}

bool RemoteCache::failed_recently() const {
  if (!owns_folder()) return false;
  return is_recent_failure(remote_fail_path()) ||
         (is_recent_failure(path_) && read_cache_file(path_) == kFailureMarker);
}

void RemoteCache::store(std::string_view text) const {
  if (!make_folder()) return;
  if (const TextResult<std::string> encrypted = encrypt_for_storage(text); !encrypted) {
    LOG_WARN(kLog, "[remote_source] 缓存加密失败,本次不落盘: {}", encrypted.error());
  } else if (const auto wrote = write_file_if_changed(path_, *encrypted); wrote && !*wrote) {
    (void)touch_file(path_);  // The body's age is the file's.
  }
  (void)remove_file_if_exists(remote_fail_path());
}

void RemoteCache::record_failure() const {
  if (make_folder()) (void)write_file_atomically(remote_fail_path(), "");
}

bool RemoteCache::owns_folder() const {
  struct stat status {};
  return lstat(folder_.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
         status.st_uid == geteuid();
}

bool RemoteCache::make_folder() const {
  (void)create_directories(std::string(parent_path(folder_)));
  mkdir(folder_.c_str(), 0700);
  return owns_folder();
}

}  // namespace nimbo
