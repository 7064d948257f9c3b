#include "openwrt/commands/process_setup.h"

#include <algorithm>
#include <span>

#include "base/format.h"
#include "base/operator_values.h"
#include "core/engine_control/engine_control.h"
#include "core/nimbo_core.h"
#include "core/settings/settings.h"
#include "log/logger.h"
#include "log/telemetry.h"
#include "openwrt/commands/envelope.h"
#include "openwrt/router/edition.h"
#include "openwrt/router/event_log.h"

namespace nimbo {
namespace {

// A provider may give a whole class of its nodes a value that the engine does not know, and the
// event log keeps only its newest lines: it tells of the first few and counts the rest, whose
// reasons the run log holds.
constexpr size_t kLeftOutTold = 10;

void tell_left_out(const std::string& data_dir, std::span<const LeftOut> left_out,
                   bool udp_group_emptied) {
  for (const LeftOut& left : left_out.first(std::min(left_out.size(), kLeftOutTold)))
    event_log_warn(data_dir, "evt_config_left_out", {left.what, left.reason});
  if (left_out.size() > kLeftOutTold) {
    event_log_warn(data_dir, "evt_config_left_out_more",
                   {std::to_string(left_out.size() - kLeftOutTold)});
  }
  if (udp_group_emptied) event_log_warn(data_dir, "evt_config_udp_group_emptied");
}

}  // namespace

std::string run_log_directory(const std::string& data_dir) { return data_dir + "/logs"; }

void init_logging_and_telemetry(const Invocation& call) {
  init_logger_with_config({
      .log_dir = run_log_directory(call.data_dir),
      .level = std::string(call.log_level()),
      .prefix = compose_log_prefix(log_prefix_from_app_id(kAppId), kEdition),
      .startup_extras = {{"App", fmt::format("{} v{}", kAppDisplayName, kAppVersion)},
                         {"BundleID", std::string(kAppId)}},
  });
  if (!call.reports_errors) return;
  init_telemetry({
      .dsn = operator_telemetry_dsn(),
      .app_id = std::string(kAppId),
      .display_name = std::string(kAppDisplayName),
      .version = std::string(kAppVersion),
      .brand = std::string(kEdition),
      .engine = "mihomo",
      .platform = std::string(kEdition),
      .environment = "production",
      .config_url = operator_config_urls(),
  });
}

TextResult<std::unique_ptr<NimboCore>> init_core(const Invocation& call,
                                                 std::string_view log_level) {
  init_logging_and_telemetry(call);
  auto core = create_nimbo_core(call.data_dir, call.reports_errors, log_level,
                                run_log_directory(call.data_dir));
  if (!core) return fail(fmt::format("create_nimbo_core failed: {}", core.error()));
  (*core)->settings().set_app_identity(kAppId, kAppVersion);
  (*core)->engine_control().set_left_out_sink(
      [data_dir = call.data_dir](std::span<const LeftOut> left_out, bool udp_group_emptied) {
        tell_left_out(data_dir, left_out, udp_group_emptied);
      });
  return *std::move(core);
}

Json with_core(const Invocation& call, const std::function<Json(NimboCore&)>& handler) {
  const auto core = init_core(call);
  if (!core) return log_failure_envelope("core_init", "luci_core_init_failed", core.error());
  return handler(**core);
}

}  // namespace nimbo
