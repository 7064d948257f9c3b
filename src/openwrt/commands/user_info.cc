#include "openwrt/commands/user_info.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/account/account.h"
#include "core/nimbo_core.h"
#include "core/settings/size_format.h"
#include "log/log.h"
#include "openwrt/commands/envelope.h"
#include "openwrt/commands/process_setup.h"
#include "openwrt/router/app_config.h"
#include "openwrt/router/ow_config.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"nimbo_openwrt::commands"};

std::string bytes_text(uint64_t bytes) {
  return format_bytes(std::min<uint64_t>(bytes, std::numeric_limits<int64_t>::max()));
}

/// The record, and the figures that the web interface shows as they are.
Json describe_account(const PanelUserInfo& info) {
  Json data(user_info_to_json(info));

  const uint64_t total = info.traffic.total;
  const uint64_t used = total > 0 ? total - info.traffic.remaining() : info.traffic.used();
  data["total_bytes"] = total;
  data["used_bytes"] = used;
  data["total_text"] = total > 0 ? bytes_text(total) : "";
  data["used_text"] = bytes_text(used);

  if (info.expire_time) {
    const Seconds left(*info.expire_time - now_unix_seconds());
    data["remaining_days"] = std::max(left, 0s) / 24h;
    data["expired"] = left <= 0s;
  }
  return data;
}

}  // namespace

Json cmd_user_info(NimboCore& core, const std::string& data_dir, std::stop_token stop) {
  const auto session = load_ow_config(data_dir).session_json;
  if (!session) {
    LOG_WARN(kLog, "[user_info] 未登录");
    return error_envelope("luci_not_logged_in");
  }
  const auto info = core.account().panel_get_user_info(*session, std::move(stop));
  if (!info) {
    clear_rejected_session(data_dir, info.error().code, *session);
    return log_core_error_envelope("user_info", info.error());
  }
  return ok_envelope(describe_account(*info));
}

Json run_user_info(const Invocation& call) {
  return with_core(call, [&](NimboCore& core) {
    load_app_config(core);
    return cmd_user_info(core, call.data_dir);
  });
}

void clear_rejected_session(const std::string& data_dir, std::string_view code,
                            std::string_view rejected_session) {
  if (code != "panel_auth_invalid") return;
  LOG_WARN(kLog, "[auth] 面板判定登录已失效，清除本地 session");
  const auto cleared = update_ow_config(data_dir, [&](OwConfig& config) {
    if (config.session_json == rejected_session) config.session_json.reset();
  });
  if (!cleared) {
    LOG_ERROR(kLog, "[auth] 清除失效 session 失败 — logged_in 会继续误报已登录 error={}",
              cleared.error());
  }
}

}  // namespace nimbo
