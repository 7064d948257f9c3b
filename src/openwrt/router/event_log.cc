#include "openwrt/router/event_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "base/atomic_file.h"
#include "base/file_lock.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "openwrt/router/event_texts.h"

namespace nimbo {
namespace {

constexpr uint64_t kTrimAboveBytes = 64 * kKiB;
constexpr size_t kLinesKept = 200;

std::span<const std::string_view> last(const std::vector<std::string_view>& lines, uint64_t count) {
  return std::span(lines).last(size_t(std::min<uint64_t>(count, lines.size())));
}

void trim_file(const std::string& path, mode_t mode) {
  const std::string content = read_file(path).value_or("");
  const std::vector<std::string_view> lines = split_lines(content);
  if (lines.size() <= kLinesKept) return;
  std::ignore = write_file_atomically(path, join(last(lines, kLinesKept), "\n") + '\n',
                                      {.mode = mode & 0777, .temporary_path = path + ".tmp"});
}

// As after a power cut.
bool ends_in_mid_line(int file, uint64_t size) {
  char last_byte = '\n';
  return size > 0 && ::pread(file, &last_byte, 1, size - 1) == 1 && last_byte != '\n';
}

void append_line(const std::string& data_dir, std::string line) {
  // The lock is on the directory, because a trim replaces the file.
  if (!is_directory(data_dir)) return;
  const auto lock = FileLockGuard::acquire(data_dir);
  const std::string path = event_log_path(data_dir);
  // Root appends here: a planted link must not lead it to another file.
  const IoResult<UniqueFd> file =
      open_file(path, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (!file) return;

  const FileInfo before = file_info(file->get()).value_or(FileInfo{});
  if (!before.is_regular()) return;
  if (ends_in_mid_line(file->get(), before.size)) line.insert(0, 1, '\n');
  std::ignore = write_all(file->get(), line);
  if (lock && before.size + line.size() > kTrimAboveBytes) trim_file(path, before.mode);
}

void event_log_append(const std::string& data_dir, std::string_view level, std::string_view key,
                      std::vector<std::string> params) {
  for (std::string& param : params) {
    std::ranges::replace_if(
        param, [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
  }
  append_line(data_dir,
              fmt::format("{} [{}] {}\t{}\n", event_time_text(), level, event_message(key, params),
                          dump_json(Json{{"k", key}, {"p", params}})));
}

}  // namespace

std::string event_log_path(const std::string& data_dir) {
  return join_path(data_dir, "events.log");
}

void event_log_info(const std::string& data_dir, std::string_view key,
                    std::vector<std::string> params) {
  event_log_append(data_dir, "INFO", key, std::move(params));
}

void event_log_warn(const std::string& data_dir, std::string_view key,
                    std::vector<std::string> params) {
  event_log_append(data_dir, "WARN", key, std::move(params));
}

std::vector<std::string> event_log_tail(const std::string& data_dir, uint64_t count) {
  const std::string content = read_file(event_log_path(data_dir)).value_or("");
  const std::vector<std::string_view> lines = split_lines(content);
  const auto tail = last(lines, count);
  return {tail.begin(), tail.end()};
}

std::string event_time_text() {
  return to_civil_time(now_unix_seconds(), kChinaOffset).to_string();
}

}  // namespace nimbo
