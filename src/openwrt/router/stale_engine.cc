#include "openwrt/router/stale_engine.h"

#include "base/clock.h"
#include "base/format.h"
#include "engine/leftovers.h"
#include "log/log.h"
#include "openwrt/router/engine_binary.h"
#include "openwrt/router/ow_config.h"
#include "openwrt/router/policy_routing.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"nimbo_openwrt::daemon"};
constexpr Millis kGrace = 300ms;
constexpr Millis kPoll = 20ms;

}  // namespace

void kill_stale_engine(const std::string& data_dir) {
  const auto binary =
      find_mihomo_binary(load_ow_config(data_dir).binary_path.value_or(""), data_dir);
  if (!binary) {
    LOG_INFO(kLog, "[daemon] kill_stale_engine: 未解析到 mihomo 路径，跳过（无我方残留可清）");
    return;
  }
  // Most starts find none, and then there is no one to give time to.
  if (const std::vector<pid_t> stale = stale_engine_pids(*binary); !stale.empty()) {
    LOG_INFO(kLog, "[daemon] 结束残留引擎，至多等它 {}ms 自行退出 pids={}", kGrace.count(),
             fmt::join(stale, ","));
    kill_stale_engine_processes(*binary, /*force=*/false);
    for (const Instant deadline = Clock::now() + kGrace;
         Clock::now() < deadline && !stale_engine_pids(*binary).empty();)
      sleep_for(kPoll);
    kill_stale_engine_processes(*binary, /*force=*/true);
  }
  remove_dead_engine_routing();
}

}  // namespace nimbo
