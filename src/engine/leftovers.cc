#include "engine/leftovers.h"

#include "base/files.h"
#include "base/run_program.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_engine::adapter_common"};

// Only what is special in an extended expression: a backslash before anything else is undefined.
std::string escape_pattern(std::string_view text) {
  constexpr std::string_view kSpecial = R"($()*+.?[\]^{|})";
  std::string escaped;
  for (const char c : text) {
    if (kSpecial.contains(c)) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

void delete_logged(const std::string& path, std::string_view failure) {
  if (const auto removed = remove_file_if_exists(path); !removed) {
    LOG_WARN(kLog, "[adapter] {} engine=mihomo path={} err={}", failure, path, removed.error());
  }
}

}  // namespace

void kill_stale_engine_processes(std::string_view binary_path, bool force) {
  if (binary_path.empty()) return;
  std::vector<std::string> argv = {"pkill", "-f", "(^| )" + escape_pattern(binary_path) + "( |$)"};
  if (force) argv.insert(argv.begin() + 1, "-9");
  std::ignore = run_program(std::move(argv));
}

void delete_engine_config(const std::string& config_path) {
  delete_logged(config_path, "删除配置失败");
  delete_logged(config_path + ".enc", "删除加密配置失败");
}

}  // namespace nimbo
