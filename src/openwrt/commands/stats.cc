#include "openwrt/commands/stats.h"

#include <algorithm>

#include "core/engine_control/engine_control.h"
#include "core/nimbo_core.h"
#include "core/settings/size_format.h"
#include "log/log.h"
#include "openwrt/commands/envelope.h"
#include "openwrt/commands/process_setup.h"
#include "openwrt/router/ow_config.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"nimbo_openwrt::commands"};

UpAndDown totals_of(const ConnectionsSnapshot& snapshot) {
  const auto narrow = [](uint64_t bytes) -> int64_t {
    return std::min<uint64_t>(bytes, INT64_MAX);
  };
  return {narrow(snapshot.upload_total), narrow(snapshot.download_total)};
}

}  // namespace

Json StatsPoll::cmd_stats(NimboCore& core) {
  const uint16_t api_port = load_ow_config(core.data_dir()).api_port;
  const std::optional<pid_t> engine = find_engine_process();
  const auto snapshot = core.engine_control().clash_api_connections_at(api_port);
  if (!snapshot) LOG_DEBUG(kLog, "[stats] 连接快照不可用，按 0 显示 error={}", snapshot.error());

  const UpAndDown totals = snapshot ? totals_of(*snapshot) : UpAndDown();
  UpAndDown rates;
  if (engine && snapshot) {
    rates = traffic_.rates(*engine, totals, Clock::now());
  } else {
    traffic_.forget();
  }
  const std::optional<int64_t> memory = engine ? resident_bytes(*engine) : std::nullopt;

  return ok_envelope({
      {"running", engine.has_value()},
      {"engine", engine ? Json("mihomo") : Json()},
      {"connections", snapshot ? snapshot->connections.size() : 0},
      {"up", format_speed(rates.up)},
      {"down", format_speed(rates.down)},
      {"up_total", format_bytes(totals.up)},
      {"down_total", format_bytes(totals.down)},
      {"mem", memory ? format_bytes(*memory) : "0 KB"},
      {"load_avg", std::to_string(load_percent())},
      {"cpu", cpu_.percent_text(engine)},
  });
}

Json run_stats(const Invocation& call) {
  return with_core(call, [](NimboCore& core) { return StatsPoll().cmd_stats(core); });
}

}  // namespace nimbo
