// Account::panel_login

#include <utility>

#include "base/redact.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/account/account.h"
#include "log/log.h"
#include "log/telemetry.h"
#include "panel/error_keys.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::panel"};

/// "https://panel.example.com/x" gives "pan...com".
std::string masked_host(std::string_view panel_url) {
  constexpr size_t kShown = 3;
  const std::u32string host = decode_utf8(split(split(panel_url, "//").back(), '/').front());
  if (host.size() <= 2 * kShown) return "***";
  return encode_utf8(host.substr(0, kShown) + U"..." + host.substr(host.size() - kShown));
}

/// Whether the user or the panel's set-up is the cause, so that the log needs no error line.
bool is_ordinary_refusal(const CoreError& error) {
  return error.code.starts_with("panel_auth_") || error.code == "net_too_many_redirects" ||
         is_panel_redirect(error);
}

}  // namespace

Result<std::string> Account::panel_login(const std::string& panel_url, std::string_view panel_type,
                                         PanelCredentials credentials) const {
  credentials.email = std::string(trim(credentials.email));
  const std::string email = mask_email(credentials.email);
  LOG_INFO(kLog, "[面板] 登录开始: 邮箱={}, 面板={}, 类型={}", email, masked_host(panel_url),
           panel_type);
  LOG_INFO(kLog, "[面板] 正在调用登录API...");

  std::string session_json;
  const auto attempt = [&](const PanelClient& client) -> Result<void> {
    const Session session = TRY(map_error(client.login(credentials), login_error_to_core_error));
    LOG_INFO(kLog, "[面板] 登录API返回成功, 正在序列化会话");
    session_json = TRY(write_session(session));
    return {};
  };
  if (const auto result = caller_.run_with_resilience(panel_url, panel_type, attempt); !result) {
    if (is_ordinary_refusal(result.error())) {
      LOG_INFO(kLog, "[面板] 登录失败(业务态): 邮箱={}, 错误={}", email, result.error());
    } else {
      LOG_ERROR(kLog, "[面板] 登录失败 email={} error={}", email, result.error());
    }
    return fail(result.error());
  }

  LOG_INFO(kLog, "[面板] 登录成功: 邮箱={}", email);
  set_telemetry_user_context({.email = email});
  add_breadcrumb("auth", fmt::format("login success email={} plan=", email));
  return session_json;
}

}  // namespace nimbo
