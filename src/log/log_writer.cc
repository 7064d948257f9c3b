#include "log/log_writer.h"

#include <fcntl.h>

#include <ranges>

#include "base/file_lock.h"
#include "base/format.h"
#include "log/log_files.h"

namespace nimbo {
namespace {

uint64_t size_of(const std::string& path) { return file_info(path).value_or(FileInfo{}).size; }

}  // namespace

LogWriter::LogWriter(std::string directory, std::string prefix, std::string heading, LogForm form)
    : directory_(std::move(directory)),
      prefix_(std::move(prefix)),
      heading_(std::move(heading)),
      form_(form) {
  std::ignore = create_real_directory(directory_);
}

void LogWriter::append(std::string_view text, const CivilTime& now) {
  const std::string path =
      fmt::format("{}/{}-{:04}{:02}{:02}.log", directory_, prefix_, now.year, now.month, now.day);
  if (!can_append_to(path)) open(path);
  if (file_) std::ignore = write_all(file_.get(), encode_log_record(text, form_));
}

bool LogWriter::can_append_to(const std::string& path) const {
  if (!file_) return false;
  const IoResult<FileInfo> info = file_info(path);
  return info && info->inode == inode_ && info->size < kVolumeBytes;
}

void LogWriter::open(const std::string& path) {
  file_.reset();
  if (size_of(path) >= kVolumeBytes) rotate(path);
  if (!create_real_directory(directory_)) return;
  IoResult<UniqueFd> file = open_file(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW);
  if (!file) return;

  file_ = *std::move(file);
  const FileInfo info = file_info(file_.get()).value_or(FileInfo{});
  inode_ = info.inode;
  if (info.size > 0) return;
  make_room(path);
  if (!heading_.empty()) std::ignore = write_all(file_.get(), encode_log_record(heading_, form_));
}

void LogWriter::rotate(const std::string& path) const {
  // Whoever holds the lock is rotating already. A log line never waits for another process.
  const auto lock = FileLockGuard::try_acquire(directory_);
  if (!lock || size_of(path) < kVolumeBytes) return;

  uint32_t last = 0;
  for (const std::string& file : list_log_files(directory_)) {
    if (file.starts_with(path)) last = log_volume_number(file).value_or(last);
  }
  std::ignore = rename_file(path, fmt::format("{}.{}", path, last + 1));
}

void LogWriter::make_room(const std::string& live_path) const {
  const std::vector<std::string> files = list_log_files(directory_);
  uint64_t kept = 0;
  for (const std::string& file : std::views::reverse(files)) {
    kept += size_of(file);
    if (kept > kDirectoryBytes && file != live_path) std::ignore = remove_file(file);
  }
}

}  // namespace nimbo
