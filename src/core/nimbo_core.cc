#include "core/nimbo_core.h"

#include "core/account/account.h"
#include "core/engine_control/engine_control.h"
#include "core/geo/geo_databases.h"
#include "core/groups/group_selections.h"
#include "core/groups/node_faults.h"
#include "core/groups/proxy_groups.h"
#include "core/health/node_health.h"
#include "core/health/speed_tests.h"
#include "core/housekeeping.h"
#include "core/pre_proxy/core_http.h"
#include "core/pre_proxy/pre_proxy.h"
#include "core/remote_rules/remote_rules.h"
#include "core/settings/panel_identity.h"
#include "core/settings/settings.h"
#include "core/settings/ui_prefs.h"
#include "core/subscriptions/subscriptions.h"
#include "core/user_rules/user_rules.h"
#include "engine/controller_secret.h"
#include "engine/engine_context.h"
#include "log/log.h"
#include "log/logger.h"
#include "log/telemetry.h"
#include "panel/panel_settings.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core"};

std::optional<uint16_t> running_mixed_port(const EngineControl& engine) {
  if (!engine.engine_failure_from_state().is_running()) return std::nullopt;
  return engine.session().mixed_port;
}

}  // namespace

NimboCore::NimboCore(std::string data_dir)
    : data_dir_(std::move(data_dir)),
      settings_(std::make_unique<Settings>(data_dir_)),
      ui_prefs_(std::make_unique<UiPrefsStore>(data_dir_)),
      engine_context_(std::make_unique<EngineContext>()),
      pre_proxy_(std::make_unique<PreProxy>(*engine_context_)),
      http_(std::make_unique<CoreHttp>(*settings_, *pre_proxy_)),
      remote_rules_(std::make_unique<RemoteRules>(data_dir_, *settings_, *http_,
                                                  engine_context_->remote_rules)),
      panel_settings_(std::make_unique<PanelSettings>()),
      account_(std::make_unique<Account>(PanelCaller(*settings_, *panel_settings_, *pre_proxy_))),
      group_selections_(std::make_unique<GroupSelections>(data_dir_, *engine_context_)),
      node_faults_(std::make_unique<NodeFaults>(data_dir_)),
      engine_control_(std::make_unique<EngineControl>(
          data_dir_,
          EngineControlPeers{*engine_context_, *settings_, *ui_prefs_, *pre_proxy_, *remote_rules_,
                             *account_, *group_selections_, *node_faults_})),
      subscriptions_(
          std::make_unique<Subscriptions>(data_dir_, *settings_, *pre_proxy_, *account_,
                                          [this] { return running_mixed_port(*engine_control_); })),
      proxy_groups_(std::make_unique<ProxyGroups>(data_dir_, *engine_control_, *group_selections_,
                                                  *node_faults_)),
      speed_tests_(std::make_unique<SpeedTests>(*settings_, *engine_context_, *engine_control_,
                                                *subscriptions_)),
      node_health_(std::make_unique<NodeHealth>(*settings_, *engine_control_, *proxy_groups_,
                                                *node_faults_, *subscriptions_)),
      user_rules_(std::make_unique<UserRules>(data_dir_, *settings_)),
      geo_databases_(std::make_unique<GeoDatabases>(*engine_control_, *pre_proxy_,
                                                    subscriptions_->sources())) {}

NimboCore::~NimboCore() = default;

void NimboCore::clear_panel_scoped_caches_with_rates() {
  clear_panel_scoped_caches(data_dir_, /*include_rates=*/true);
  subscriptions_->rates().clear_panel_rates();
}

Result<std::unique_ptr<NimboCore>> create_nimbo_core(const std::string& data_dir,
                                                     bool enable_file_logging,
                                                     std::string_view log_level,
                                                     const std::string& log_dir) {
  LOG_INFO(
      kLog,
      "▶ FFI 入口：初始化 NimboCore method=create_nimbo_core data_dir={} enable_file_logging={} "
      "log_level={} log_dir={}",
      data_dir, enable_file_logging, log_level, log_dir);
  LogConfig log_config{.log_dir = log_dir, .file_logging = enable_file_logging};
  if (!log_level.empty()) log_config.level = log_level;
  init_logger_with_config(log_config);
  LOG_DEBUG(kLog, "日志系统就绪 step=logger_init");
  set_telemetry_tag("device.install_id", ensure_install_id(data_dir));
  use_controller_secret_of(data_dir);

  auto core = std::make_unique<NimboCore>(data_dir);
  const EngineChoice engine = choose_engine_kind(core->ui_prefs().restored());
  LOG_INFO(kLog, "启动引擎已确定 default_engine={} from_override={}", engine.kind,
           engine.from_override);
  LOG_INFO(kLog, "✓ NimboCore 初始化完成 data_dir={} default_engine={}", data_dir, engine.kind);

  remove_oversized_engine_logs(data_dir);
  return core;
}

}  // namespace nimbo
