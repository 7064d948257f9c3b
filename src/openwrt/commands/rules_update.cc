#include "openwrt/commands/rules_update.h"

#include "core/geo/geo_databases.h"
#include "core/nimbo_core.h"
#include "log/log.h"
#include "openwrt/commands/envelope.h"
#include "openwrt/commands/process_setup.h"
#include "openwrt/commands/refresh.h"
#include "openwrt/router/ow_config.h"
#include "openwrt/router/store_locks.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"nimbo_openwrt::commands"};

Json cmd_rules_update(NimboCore& core) {
  const auto lock = try_acquire_file_lock(core.data_dir(), "geodata.lock");
  if (!lock) {
    LOG_INFO(kLog, "[rules_update] 已有更新在跑，本次直接返回");
    return error_envelope("luci_rules_in_progress");
  }
  inject_engine_proxy_port(core, load_ow_config(core.data_dir()));

  LOG_INFO(kLog, "[rules_update] 开始更新 Geo 数据库");
  if (const Result<void> done = core.geo_databases().geodata_update_blocking(); !done) {
    LOG_WARN(kLog, "[rules_update] 失败 error={}", done.error());
    return log_core_error_envelope("rules_update", done.error());
  }
  const GeodataStatus status = core.geo_databases().geodata_status();
  LOG_INFO(kLog, "[rules_update] 完成 files={}", status.completed);
  return ok_envelope({{"files", status.completed}, {"lastUpdateMs", status.last_update_ms}});
}

}  // namespace

Json run_rules_update(const Invocation& call) { return with_core(call, cmd_rules_update); }

}  // namespace nimbo
