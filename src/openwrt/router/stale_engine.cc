#include "openwrt/router/stale_engine.h"

#include "base/clock.h"
#include "engine/leftovers.h"
#include "log/log.h"
#include "openwrt/router/engine_binary.h"
#include "openwrt/router/ow_config.h"
#include "openwrt/router/policy_routing.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"nimbo_openwrt::daemon"};
constexpr Millis kGrace = 300ms;

}  // namespace

void kill_stale_engine(const std::string& data_dir) {
  const auto binary =
      find_mihomo_binary(load_ow_config(data_dir).binary_path.value_or(""), data_dir);
  if (!binary) {
    LOG_INFO(kLog, "[daemon] kill_stale_engine: 未解析到 mihomo 路径，跳过（无我方残留可清）");
    return;
  }
  kill_stale_engine_processes(*binary, /*force=*/false);
  sleep_for(kGrace);
  kill_stale_engine_processes(*binary, /*force=*/true);
  remove_dead_engine_routing();
}

}  // namespace nimbo
