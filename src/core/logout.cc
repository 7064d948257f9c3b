// NimboCore::logout_account: every component forgets what belongs to the account.

#include "core/account/account.h"
#include "core/engine_control/engine_control.h"
#include "core/nimbo_core.h"
#include "core/settings/panel_identity.h"
#include "core/subscriptions/subscriptions.h"
#include "log/log.h"
#include "log/telemetry.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::logout"};

constexpr std::string_view kSubscriptionTags[] = {"panel.base_url", "subscription.url"};
constexpr std::string_view kSubscriptionExtras[] = {
    "subscription.node_count",
    "subscription.current_node",
    "subscription.traffic_used_gb",
    "subscription.traffic_total_gb",
};

void clear_telemetry_subscription_context() {
  for (const std::string_view tag : kSubscriptionTags) remove_telemetry_tag(tag);
  for (const std::string_view extra : kSubscriptionExtras) remove_telemetry_extra(extra);
  LOG_INFO(kLog, "[telemetry] subscription context cleared");
}

}  // namespace

unsigned NimboCore::logout_account() {
  account_->forget();
  engine_control_->forget_nodes();
  subscriptions_->rates().forget_last_refresh();
  const unsigned removed = clear_panel_scoped_caches(data_dir_, /*include_rates=*/false);
  clear_telemetry_user_context();
  clear_telemetry_subscription_context();
  LOG_INFO(kLog, "[Logout] 账号作用域状态已清空（删除缓存文件 {} 份）", removed);
  return removed;
}

}  // namespace nimbo
