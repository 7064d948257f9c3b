#include "openwrt/commands/login.h"

#include "base/redact.h"
#include "core/account/account.h"
#include "core/engine_control/engine_control.h"
#include "core/nimbo_core.h"
#include "log/log.h"
#include "log/telemetry.h"
#include "openwrt/commands/diversion.h"
#include "openwrt/commands/envelope.h"
#include "openwrt/commands/process_setup.h"
#include "openwrt/commands/refresh.h"
#include "openwrt/router/app_config.h"
#include "openwrt/router/daemon_processes.h"
#include "openwrt/router/loopback_guard.h"
#include "openwrt/router/ow_config.h"
#include "openwrt/router/stale_engine.h"
#include "openwrt/router/store_locks.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"nimbo_openwrt::commands"};

/// Either way the panel's identity is settled here, so no later check discards the new session.
std::shared_ptr<const AppSettings> newest_app_config(NimboCore& core) {
  const auto refreshed = refresh_remote_app_config(core);
  if (refreshed) return *refreshed;
  LOG_WARN(kLog, "[login] OSS 刷新失败，使用本地缓存配置 err={}", refreshed.error());
  return load_app_config(core);
}

/// The login's answer, given the envelope of the refresh that followed it.
Json describe_login(const Json& refresh) {
  const uint64_t nodes = as_integer<uint64_t>(member(member(refresh, "data"), "nodes")).value_or(0);
  Json data{{"logged_in", true}, {"nodes", nodes}};
  if (const auto error = as_text(member(refresh, "error"))) {
    LOG_WARN(kLog, "[login] 登录成功但订阅拉取失败 refresh_error={}", *error);
    data["refresh_error"] = *error;
    for (const char* key : {"error_code", "error_params", "error_raw"}) {
      if (refresh.contains(key)) data[key] = refresh[key];
    }
  }
  LOG_INFO(kLog, "[login] 完成 nodes={}", nodes);
  return data;
}

Json cmd_login(NimboCore& core, const PanelCredentials& credentials) {
  const auto app = newest_app_config(core);
  const std::string shown_email = mask_email(credentials.email);
  LOG_INFO(kLog, "[login] 开始 email={} panel_type={} has_panel={}", shown_email, app->panel_type,
           !app->panel_url.empty());
  if (app->panel_url.empty()) {
    return log_failure_envelope("login", "luci_no_panel_url", "OSS/bundled 均无 panel_url");
  }

  const auto session = core.account().panel_login(app->panel_url, app->panel_type, credentials);
  if (!session) return log_core_error_envelope("login", session.error());
  LOG_INFO(kLog, "[login] 面板校验通过，写 session email={}", shown_email);
  set_telemetry_user_context({.email = shown_email});

  const auto saved = update_ow_config(core.data_dir(), [&](OwConfig& config) {
    config.session_json = *session;
    config.panel_url = app->panel_url;
    config.panel_type = app->panel_type;
  });
  if (!saved) return log_failure_envelope("login", "luci_save_failed", saved.error());

  LOG_INFO(kLog, "[login] 链式拉订阅");
  return ok_envelope(describe_login(cmd_refresh(core)));
}

void forget_account(OwConfig& config) {
  for (auto* field :
       {&config.session_json, &config.panel_url, &config.panel_type, &config.nodes_json,
        &config.node_delays, &config.selected_node, &config.runtime_node}) {
    field->reset();
  }
  config.sub_urls.reset();
}

Json cmd_logout(NimboCore& core) {
  LOG_INFO(kLog, "[logout] 停引擎 + 撤透明代理 + 清本地数据");
  {
    const DaemonsEnded ended = kill_daemons(find_all_daemon_pids);
    // After the warden of a daemon that had to be killed, and before the next daemon.
    const auto network = lock_router_network(core.data_dir(), kNetworkHandover);
    // A daemon that had to be killed has left its engine running, with the account's nodes.
    if (ended == DaemonsEnded::ByForce) {
      kill_stale_engine(core.data_dir());
      remove_loopback_guard();
    }
    core.engine_control().engine_stop_and_clear_notice();
    give_network_back(core.data_dir(), "logout: dnsmasq revert 失败 — DNS 上游可能仍指向已停引擎");
  }

  const unsigned removed = core.logout_account();
  LOG_INFO(kLog, "[logout] core 账号作用域已清空（删除缓存文件 {} 份）", removed);
  const auto cleared = update_ow_config(core.data_dir(), forget_account);
  if (!cleared) return log_failure_envelope("logout", "luci_clear_data_failed", cleared.error());
  return ok_envelope({{"logged_in", false}});
}

}  // namespace

Json run_login(const Invocation& call) {
  if (!call.flag("password-stdin")) return error_envelope("luci_password_required");
  const TextResult<std::string> password = read_stdin_secret();
  if (!password) return log_failure_envelope("login", "luci_stdin_read_failed", password.error());
  return with_core(call, [&](NimboCore& core) {
    return cmd_login(core, {call.text("email"), *password});
  });
}

Json run_logout(const Invocation& call) { return with_core(call, cmd_logout); }

}  // namespace nimbo
