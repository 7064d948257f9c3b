#include "openwrt/router/engine_binary.h"

#include <algorithm>
#include <vector>

#include "base/child.h"
#include "base/files.h"
#include "base/text.h"
#include "base/version.h"
#include "engine/binary_version.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"nimbo_openwrt::daemon"};

constexpr const char* kSystemCopies[] = {"/usr/share/openwrt/mihomo", "/usr/bin/mihomo",
                                         "/usr/local/bin/mihomo"};

std::string data_dir_copy(std::string_view data_dir) {
  return fmt::format("{}/mihomo/mihomo", data_dir);
}

std::vector<std::string> installed_copies(std::string_view configured_path,
                                          std::string_view data_dir) {
  std::vector<std::string> copies;
  const auto consider = [&](std::string path) {
    if (is_regular_file(path) && std::ranges::count(copies, path) == 0)
      copies.push_back(std::move(path));
  };
  consider(std::string(configured_path));
  consider(data_dir_copy(data_dir));
  consider(fmt::format("{}/mihomo", data_dir));
  std::ranges::for_each(kSystemCopies, consider);
  return copies;
}

std::optional<std::string> version_of(const std::string& path) {
  return detect_binary_version_at(path, EngineType::Mihomo);
}

/// "unknown" and tags such as "alpha-7c6f" would compare as version 0.
std::optional<std::string> dotted_version_of(const std::string& path) {
  std::optional<std::string> version = version_of(path);
  const auto is_number = [](std::string_view part) {
    return parse_digits<uint64_t>(part).has_value();
  };
  if (version && std::ranges::all_of(split(trim_start(*version, "v"), '.'), is_number))
    return version;
  return std::nullopt;
}

bool is_same_file(const std::string& a, const std::string& b) {
  const auto first = file_info(a);
  const auto second = file_info(b);
  return first && second && first->device == second->device && first->inode == second->inode;
}

}  // namespace

std::optional<std::string> find_mihomo_binary(std::string_view configured_path,
                                              std::string_view data_dir) {
  const std::vector<std::string> copies = installed_copies(configured_path, data_dir);
  if (copies.empty()) return find_in_path("mihomo");
  if (copies.size() == 1) return copies.front();  // Its version could not change the choice.

  std::string choice = copies.front();
  std::optional<std::string> newest;
  for (const std::string& copy : copies) {
    std::optional<std::string> version = version_of(copy);
    if (!version || (newest && compare_versions(*version, *newest) <= 0)) continue;
    choice = copy;
    newest = std::move(version);
  }
  return choice;
}

void remove_stale_data_dir_engine(std::string_view data_dir) {
  const std::string own_copy = data_dir_copy(data_dir);
  if (!is_regular_file(own_copy)) return;
  const auto* system_copy = std::ranges::find_if(kSystemCopies, is_regular_file);
  if (system_copy == std::end(kSystemCopies) || is_same_file(own_copy, *system_copy)) return;

  const std::optional<std::string> own_version = dotted_version_of(own_copy);
  const std::optional<std::string> system_version = dotted_version_of(*system_copy);
  if (!own_version || !system_version || compare_versions(*system_version, *own_version) < 0)
    return;

  if (const auto removed = remove_file(own_copy)) {
    LOG_INFO(kLog, "[mihomo] 删除过时的数据目录内核副本，回落系统预装版 data_ver={} sys_ver={}",
             *own_version, *system_version);
  } else {
    LOG_WARN(kLog, "[mihomo] 删除数据目录旧内核副本失败 error={}", removed.error());
  }
}

}  // namespace nimbo
