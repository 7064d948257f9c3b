#include "openwrt/router/tun_module.h"

#include "base/modes.h"
#include "base/run_program.h"
#include "base/text.h"
#include "engine/tun_device.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"nimbo_openwrt::daemon"};
constexpr LogTarget kRunModeLog{"proxy_ffi::nimbo_core::run_mode_resolver"};

bool succeeds(std::vector<std::string> argv, const RunOptions& options = {}) {
  const auto run = run_program(std::move(argv), options);
  return run && run->status.success();
}

bool modprobe_tun() { return succeeds({"modprobe", "tun"}); }

bool install_tun_module() {
  // Generous, since an installation that is killed can damage the package database.
  const RunOptions patiently{.timeout = 10min};
  if (command_exists("opkg")) {
    succeeds({"opkg", "update"}, patiently);
    return succeeds({"opkg", "install", "kmod-tun"}, patiently);
  }
  return command_exists("apk") && succeeds({"apk", "add", "kmod-tun"}, patiently);
}

}  // namespace

bool run_mode_uses_tun(std::string_view run_mode) {
  if (is_blank(run_mode)) return false;
  if (trim(run_mode) == "tun") return true;
  if (const std::optional<RunMode> mode = parse_run_mode(run_mode)) return uses_tun(*mode);
  LOG_WARN(kRunModeLog, "[RunMode] 未知 run_mode，回退到旧行为 run_mode={}", run_mode);
  return false;
}

TunModule prepare_tun_device() {
  if (modprobe_tun() || path_exists(kTunDevicePath)) return TunModule::Present;
  LOG_WARN(kLog, "[tun] tun 模块缺失，尝试在线安装 kmod-tun（老用户在线更新未随包带依赖）");
  return install_tun_module() && modprobe_tun() ? TunModule::Installed : TunModule::Missing;
}

bool command_exists(std::string_view name) {
  // As a parameter, the name cannot be read as shell syntax.
  return succeeds({"sh", "-c", R"(command -v "$1" >/dev/null 2>&1)", "sh", std::string(name)});
}

}  // namespace nimbo
