#include "panel/response.h"

#include "base/json.h"
#include "base/redact.h"
#include "base/text.h"
#include "base/utf8.h"
#include "log/log.h"
#include "log/telemetry.h"
#include "net/answer_limits.h"
#include "panel/preview.h"
#include "subscription/fetcher.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_panel::client"};

// Panels answer a wrong password with a 500 too. These words mark a real fault of the server.
constexpr std::string_view kServerErrorMarkers[] = {
    "server error", "sqlstate",       "exception",   "syntax error",
    "undefined",    "internal error", "stack trace",
};

std::string panel_message(const Json& body) {
  return text_at(body, "message", text_at(body, "msg"));
}

/// An answer that is neither a success nor a redirect.
struct Refusal {
  explicit Refusal(const HttpResponse& response)
      : status(response.status),
        url(redact_url(response.url)),
        body(to_utf8_lossy(response.body)),
        json(parse_json(body, kPanelAnswerLimits)),
        message(json ? panel_message(*json) : "") {}

  bool looks_like_panel_json() const { return json && json->is_structured(); }

  int status;
  std::string url;  // Redacted.
  std::string body;
  JsonResult<Json> json;
  std::string message;
};

void record_panel_diagnostics(const HttpResponse& response, std::string_view body) {
  if (!telemetry_active()) return;
  const std::string url = redact_url(response.url);
  const std::string preview = preview_chars(body, 500);
  set_telemetry_extra("panel.last_http_status", response.status);
  set_telemetry_extra("panel.last_error_url", url);
  if (!preview.empty()) set_telemetry_extra("panel.last_error_body", preview);
  add_breadcrumb("panel", fmt::format("HTTP {} {} body={}", response.status, url, preview),
                 response.status < 500 ? TelemetryLevel::Warning : TelemetryLevel::Error);
}

PanelError endpoint_fault(const Refusal& refusal) {
  LOG_WARN(kLog, "[panel] 端点级故障，交由上层轮换域名 url={} status={} msg={}", refusal.url,
           refusal.status, redact_answer(refusal.message));
  return PanelError::endpoint_failure(refusal.message);
}

PanelError access_denied(const Refusal& refusal) {
  if (refusal.status == 401 || refusal.looks_like_panel_json()) {
    LOG_WARN(kLog, "[panel] 认证失败 (token/session expired) url={} status={} body={}", refusal.url,
             refusal.status, preview_chars(refusal.body, 200));
    return PanelError::auth_failed();
  }
  // A firewall's or a portal's page must not end the user's login.
  LOG_WARN(kLog,
           "[panel] 非面板来源的 403（疑似中间设备），按端点故障换域名 url={} status={} body={}",
           refusal.url, refusal.status, preview_chars(refusal.body, 200));
  return PanelError::endpoint_failure();
}

PanelError server_error(const Refusal& refusal) {
  const auto& [status, url, body, json, message] = refusal;
  if (!json) {
    LOG_ERROR(kLog, "[panel] 服务端错误 url={} status={} body={}", url, status,
              preview_bytes(body, 200));
  } else if (is_blank(message) || contains_any(to_ascii_lower(message), kServerErrorMarkers)) {
    LOG_ERROR(kLog, "[panel] 服务端错误 url={} status={} msg={}", url, status,
              redact_answer(message));
  } else {
    LOG_WARN(kLog, "[panel] 服务端业务错误 url={} status={} msg={}", url, status,
             redact_answer(message));
  }
  return PanelError::api(message);
}

PanelError client_error(const Refusal& refusal) {
  const auto& [status, url, body, json, message] = refusal;
  if (json) {
    LOG_WARN(kLog, "[panel] 客户端错误 url={} status={} msg={}", url, status,
             redact_answer(message));
  } else {
    LOG_WARN(kLog, "[panel] 非成功响应 url={} status={} body={}", url, status,
             preview_bytes(body, 200));
  }
  return PanelError::api(message);
}

PanelError classify_refusal(const Refusal& refusal) {
  const int status = refusal.status;
  if (status == 404 || status == 405 || (status >= 502 && status <= 504)) {
    return endpoint_fault(refusal);
  }
  if (status == 401 || status == 403) return access_denied(refusal);
  return status >= 500 && status <= 599 ? server_error(refusal) : client_error(refusal);
}

std::string content_type(const HttpResponse& response) {
  const auto type = response.header("content-type");
  return type && is_visible_ascii(*type) ? *type : "(none)";
}

PanelResult<Json> read_document(std::string_view user_agent, const PanelAnswer& answer) {
  const HttpResponse& response = answer.response;
  const std::string url = redact_url(response.url);
  if (answer.body_error) {
    LOG_ERROR(kLog, "[panel] 读取响应 body 失败 url={} content_type={} error={}", url,
              content_type(response), *answer.body_error);
    return fail(PanelError::invalid_response("Failed to read response: " + *answer.body_error));
  }

  const std::string text = to_utf8_lossy(response.body);
  if (text != response.body) {
    LOG_ERROR(kLog, "[panel] body 非 UTF-8 url={} content_type={} len={}", url,
              content_type(response), response.body.size());
  }
  if (is_html_page(text)) {
    LOG_ERROR(kLog, "[panel] 服务端返回 HTML 错误页 url={}", url);
    return fail(PanelError::network(NetErrorKind::CdnBlocked));
  }

  LOG_INFO(kLog, "[panel] HTTP {} 完成 ua={} url={} body={} bytes preview={}", response.status,
           user_agent, url, response.body.size(), preview_bytes(text, 400));
  return map_error(parse_json(text, kPanelAnswerLimits), [&](const JsonError& error) {
    if (error.kind == JsonError::Kind::Limit) {
      LOG_ERROR(kLog, "[panel] 响应超过上限，不再读取 url={} bytes={} err={}", url, text.size(),
                error);
      return PanelError::invalid_response(fmt::format("Answer over the limits: {}", error));
    }
    const std::string preview = preview_bytes(text, 200);
    LOG_ERROR(kLog, "[panel] JSON 解析失败 url={} err={} body 前 200 字={}", url, error, preview);
    return PanelError::invalid_response(fmt::format("Invalid JSON: {} (body: {})", error, preview));
  });
}

struct TransportFault {
  NetErrorKind kind;
  LogLevel level;
  std::string_view message;
};

TransportFault transport_fault(const HttpError& error) {
  if (error.is_connect()) return {NetErrorKind::ConnRefused, LogLevel::Info, "HTTP 连接失败"};
  switch (error.kind) {
    case HttpErrorKind::Timeout:
      return {NetErrorKind::Timeout, LogLevel::Info, "HTTP 请求超时"};
    case HttpErrorKind::Send:
      return {NetErrorKind::SendFailed, LogLevel::Info, "HTTP 请求发送失败"};
    case HttpErrorKind::TooManyRedirects:
      return {NetErrorKind::TooManyRedirects, LogLevel::Info,
              "HTTP 重定向异常（多为 panel 5xx 被 Nginx 改写成 /500 错误页）"};
    default:
      return {NetErrorKind::Other, LogLevel::Warn, "HTTP 未分类错误"};
  }
}

}  // namespace

PanelResult<Json> process_response(std::string_view user_agent, const PanelAnswer& answer,
                                   Repeatable repeatable) {
  const HttpResponse& response = answer.response;
  if (response.is_success()) return read_document(user_agent, answer);
  if (is_redirect(response)) {
    record_panel_diagnostics(response, "redirect");
    return fail(classify_redirect(response, repeatable));
  }
  record_panel_diagnostics(response, response.body);
  return fail(classify_refusal(Refusal(response)));
}

PanelError classify_transport_error(std::string_view url, const HttpError& error) {
  const TransportFault fault = transport_fault(error);
  LOG_AT(fault.level, kLog, "[panel] {} url={} error={}", fault.message, redact_url(url),
         error.text);
  return PanelError::network(fault.kind);
}

}  // namespace nimbo
