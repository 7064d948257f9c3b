#include "openwrt/commands/logs.h"

#include "base/files.h"
#include "log/log.h"
#include "log/log_files.h"
#include "openwrt/commands/envelope.h"
#include "openwrt/commands/process_setup.h"
#include "openwrt/router/edition.h"
#include "openwrt/router/event_log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"nimbo_openwrt::commands"};

std::string export_file_name(std::string_view log_path) {
  const std::string_view name = file_name(log_path);
  const std::string_view stem = name.substr(0, name.rfind('.'));
  return fmt::format("{}-openwrt-{}.txt", kEdition, stem.substr(0, stem.find('-')));
}

}  // namespace

Json cmd_log_tail(const std::string& data_dir, uint64_t lines) {
  return ok_envelope({{"lines", event_log_tail(data_dir, lines)}});
}

Json run_log_tail(const Invocation& call) {
  return cmd_log_tail(call.data_dir, call.number("lines"));
}

Json run_log_clear(const Invocation& call) {
  std::ignore = remove_file(event_log_path(call.data_dir));

  const std::string directory = run_log_directory(call.data_dir);
  size_t removed = 0;
  uint64_t freed_bytes = 0;
  for (const std::string& name :
       list_real_directory(directory).value_or(std::vector<std::string>{})) {
    const std::string path = join_path(directory, name);
    const FileInfo info = file_info(path).value_or(FileInfo{});
    if (!info.is_regular() || name.ends_with(".pending")) continue;
    if (const IoResult<void> gone = remove_file(path); !gone) {
      LOG_WARN(kLog, "[log] clear_log_dir 删除失败 path={} err={}", path, gone.error());
      continue;
    }
    ++removed;
    freed_bytes += info.size;
  }
  LOG_INFO(kLog, "[log] clear_log_dir 完成 dir={} files={} bytes={}", directory, removed,
           freed_bytes);
  return ok_envelope({{"removed", removed}, {"freed_bytes", freed_bytes}});
}

Json run_log_export(const Invocation& call) {
  std::vector<std::string> files = list_log_files(run_log_directory(call.data_dir));
  std::erase_if(files, log_volume_number);
  if (files.empty()) return error_envelope("luci_no_log_files");

  const std::string& newest = files.back();
  const TextResult<std::string> content = export_log(newest);
  if (!content) {
    LOG_ERROR(kLog, "[log_export] 导出失败 error={}", content.error());
    return error_envelope("log_export_failed");
  }
  if (content->empty()) return error_envelope("luci_log_empty");
  LOG_INFO(kLog, "[log_export] 导出完成 file={} bytes={}", newest, content->size());
  return ok_envelope({{"content", *content}, {"filename", export_file_name(newest)}});
}

}  // namespace nimbo
