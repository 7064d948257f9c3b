#include "panel/sspanel_auth.h"

#include <algorithm>
#include <map>
#include <ranges>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/redact.h"
#include "base/text.h"
#include "base/utf8.h"
#include "log/log.h"
#include "net/answer_limits.h"
#include "panel/panel_http.h"
#include "panel/preview.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_panel::sspanel"};

constexpr std::string_view kLoginPath = "/auth/login";
constexpr std::string_view kSessionCookies[] = {"phpsessid", "uid", "email",
                                                "key",       "ip",  "expire_in"};

struct Cookie {
  std::string_view name;
  std::optional<std::string_view> value;
};

std::vector<Cookie> set_cookies(const HttpHeaders& headers) {
  std::vector<Cookie> cookies;
  for (const auto& [name, value] : headers) {
    if (name != "set-cookie" || !is_visible_ascii(value)) continue;
    const std::string_view pair = std::string_view(value).substr(0, value.find(';'));
    const auto halves = split_once(pair, "=");
    cookies.push_back(halves ? Cookie{trim(halves->first), trim(halves->second)}
                             : Cookie{trim(pair)});
  }
  return cookies;
}

FormFields login_form(std::string_view email, std::string_view password) {
  return {{"email", std::string(email)}, {"passwd", std::string(password)}, {"remember_me", "on"}};
}

int64_t ret_code(const Json& answer) {
  return as_integer<int64_t>(member(answer, "ret")).value_or(0);
}

PanelResult<void> check_sspanel_response(const Json& answer) {
  if (ret_code(answer) == 1) return {};
  const std::string message = text_at(answer, "msg");
  LOG_WARN(kLog, "[sspanel] check_sspanel_response 失败 ret={} msg={} body={}", ret_code(answer),
           redact_answer(message), response_preview(answer));
  return fail(PanelError::api(message));
}

PanelResult<void> check_login_answer(const PanelAnswer& answer) {
  if (answer.body_error) {
    LOG_WARN(kLog, "[sspanel] login 读取响应 body 失败: {}", *answer.body_error);
    return fail(PanelError::invalid_response("Failed to read response: " + *answer.body_error));
  }
  const std::string body = to_utf8_lossy(answer.response.body);
  LOG_INFO(kLog, "[sspanel] login 响应 len={} head={}", body.size(), preview_bytes(body, 300));

  const auto json = parse_json(body, kPanelAnswerLimits);
  if (!json) {
    LOG_WARN(kLog, "[sspanel] login JSON 解析失败 err={} body 前 200 字={}", json.error(),
             preview_bytes(body, 200));
    return fail(PanelError::invalid_response(fmt::format("Invalid JSON: {}", json.error())));
  }
  if (ret_code(*json) == 1) return {};
  const std::string message = text_at(*json, "msg");
  LOG_WARN(kLog, "[sspanel] login ret!=1 msg={} body={}", redact_answer(message),
           response_preview(*json));
  return fail(PanelError::auth_failed(message));
}

std::optional<PanelCredentials> decode_credentials(std::string_view token) {
  const auto text = base64_decode(token);
  if (!text) {
    LOG_WARN(kLog, "[sspanel] base64 token 解码失败: invalid Base64");
  } else if (!is_utf8(*text)) {
    LOG_WARN(kLog, "[sspanel] base64 token 非 UTF-8: invalid byte sequence");
  } else if (const auto halves = split_once(*text, ":")) {
    return PanelCredentials{std::string(halves->first), std::string(halves->second)};
  } else {
    LOG_WARN(kLog, "[sspanel] relogin base64 解析失败 → token 格式异常");
  }
  return std::nullopt;
}

/// Leaves the new cookies with the transport. A refusal shows in the request that follows.
PanelResult<void> relogin(const PanelHttpClient& http, std::string_view token) {
  const auto credentials = decode_credentials(token);
  if (!credentials) return fail(PanelError::auth_failed());
  LOG_DEBUG(kLog, "[sspanel] relogin 提交 /auth/login email={}", mask_email(credentials->email));
  TRY(http.post_form(kLoginPath, login_form(credentials->email, credentials->password)));
  return {};
}

PanelResult<Json> get_with_relogin(const PanelHttpClient& http, std::string_view token,
                                   std::string_view path) {
  LOG_INFO(kLog, "[sspanel] 🔄 cookie 缺失走 base64 凭据兜底 → 重新登录后 GET {}", path);
  TRY(relogin(http, token));
  return http.get(path);
}

}  // namespace

PanelResult<std::string> sspanel_login(const PanelClientOptions& options,
                                       const PanelCredentials& credentials) {
  LOG_INFO(kLog, "[sspanel] login 开始 base_url={} email={}", redact_url(options.base_url),
           mask_email(credentials.email));
  const auto http = PanelHttpClient::for_login(options, "");
  const PanelAnswer answer =
      TRY(http.post_form_raw(kLoginPath, login_form(credentials.email, credentials.password)));

  const auto cookie = extract_session_cookie(answer.response.headers);
  if (!cookie) {
    const auto cookies = set_cookies(answer.response.headers);
    LOG_WARN(kLog, "[sspanel] login extract_session_cookie 返回 None set-cookie 列表={}",
             debug_form(cookies | std::views::transform(&Cookie::name)));
  }
  TRY(check_login_answer(answer));

  // Later requests would take a cookie text without a marker for encoded credentials.
  if (cookie && has_session_cookie_marker(*cookie)) {
    LOG_INFO(kLog, "[sspanel] login ✓ 使用 set-cookie session 认证");
    return *cookie;
  }
  LOG_WARN(kLog,
           "[sspanel] login ⚠ 未提取到 session cookie → 回退到 base64 "
           "凭据兜底（后续每个请求会重登）");
  return base64_encode(credentials.email + ":" + credentials.password);
}

PanelResult<Json> sspanel_get(const PanelClientOptions& options, const Session& session,
                              std::string_view path, std::string_view operation) {
  const auto http = PanelHttpClient::for_session(options, session, "");
  Json answer =
      TRY(has_session_cookie_marker(session.token) ? http.get_with_cookie(path, session.token)
                                                   : get_with_relogin(http, session.token, path));
  LOG_INFO(kLog, "[sspanel] {} 响应 {}", operation, response_preview(answer));
  TRY(check_sspanel_response(answer));
  return answer;
}

std::optional<std::string> extract_session_cookie(const HttpHeaders& headers) {
  std::map<std::string_view, std::string> pairs;
  for (const auto& [given_name, value] : set_cookies(headers)) {
    const std::string lowered = to_ascii_lower(given_name);
    if (!value || std::ranges::count(kSessionCookies, lowered) == 0) continue;
    const std::string_view name = lowered == "phpsessid" ? "PHPSESSID" : given_name;
    pairs[name] = fmt::format("{}={}", name, *value);
  }
  if (pairs.empty()) {
    LOG_DEBUG(kLog, "[panel] extract_session_cookie 未匹配到 PHPSESSID/uid/email/key/ip/expire_in");
    return std::nullopt;
  }
  LOG_DEBUG(kLog, "[panel] 🔐 已提取 {} 个 session cookies names={}", pairs.size(),
            debug_form(std::views::keys(pairs)));
  return join(std::views::values(pairs), "; ");
}

}  // namespace nimbo
