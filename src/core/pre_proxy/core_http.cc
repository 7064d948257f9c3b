#include "core/pre_proxy/core_http.h"

#include "base/clock.h"
#include "base/debug_form.h"
#include "base/redact.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/pre_proxy/pre_proxy.h"
#include "core/settings/settings.h"
#include "log/errors.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::resilience"};

/// Any value may be a credential.
std::vector<std::string_view> names_of(const HttpHeaders& headers) {
  std::vector<std::string_view> names;
  for (const HttpHeader& header : headers) names.push_back(header.name);
  return names;
}

constexpr std::string_view kBodyBrokeOff = "响应正文未收全";

CoreError to_core_error(const std::string& error) {
  return internal_error("net_error", "HTTP GET 失败: " + error);
}

}  // namespace

CoreError broken_answer_error(bool timed_out) {
  return {.code = timed_out ? "net_timeout" : "net_error", .detail = std::string(kBodyBrokeOff)};
}

bool is_broken_answer(const CoreError& error) {
  return error.detail == kBodyBrokeOff &&
         (error.code == "net_timeout" || error.code == "net_error");
}

Result<HttpGetResult> CoreHttp::simple_http_get(const std::string& url,
                                                const HttpGetOptions& options) const {
  Result<HttpGetResult> answer = resilient_http_request("simple_http_get", url, options);
  if (!answer) {
    LOG_WARN(kLog, "[simple_http_get] 失败: {}", answer.error());
    return answer;
  }
  answer->body = to_utf8_lossy(strip_bom(answer->body));
  LOG_INFO(kLog, "[simple_http_get] 完成 status={} body={}b", answer->status, answer->body.size());
  return *std::move(answer);
}

Result<HttpGetResult> CoreHttp::simple_http_get_bytes(const std::string& url,
                                                      const HttpGetOptions& options) const {
  return resilient_http_request("simple_http_get_b64", url, options);
}

Result<HttpGetResult> CoreHttp::resilient_http_request(std::string_view operation,
                                                       const std::string& url,
                                                       const HttpGetOptions& options) const {
  const Seconds timeout = options.timeout == 0s ? 15s : options.timeout;
  const std::string user_agent =
      is_blank(options.user_agent) ? settings_.effective_user_agent() : options.user_agent;
  LOG_INFO(kLog, "[{}] GET url={} timeout={}s ua={} headers={}", operation, redact_url_path(url),
           timeout.count(), user_agent, debug_form(names_of(options.headers)));

  HttpRequest request{
      .url = url,
      .headers = options.headers,
      .proxy = pre_proxy_.get_pre_proxy_url().value_or(""),
      .timeout = timeout,
      .connect_timeout = 5s,
      .max_body_bytes = options.max_body_bytes,
  };
  if (!find_header(request.headers, "User-Agent")) {
    request.headers.push_back({"User-Agent", user_agent});
  }
  HttpResult answer = http_fetch(request);
  if (!answer && answer.error().kind == HttpErrorKind::TooLarge) {
    return fail(internal_error("net_body_too_large",
                               fmt::format("正文超过 {} 字节上限", options.max_body_bytes)));
  }
  if (!answer && answer.error().broke_off()) {
    LOG_WARN(kLog, "[{}] 响应正文未收全 status={} error={}", operation, answer.error().status,
             answer.error().text);
    return fail(broken_answer_error(answer.error().kind == HttpErrorKind::Timeout));
  }
  if (!answer) {
    const std::string_view stage = answer.error().status == 0 ? "请求失败" : "读取响应失败";
    return fail(to_core_error(fmt::format("{}: {}", stage, answer.error().text)));
  }

  HttpGetResult result{.status = answer->status, .body = std::move(answer->body)};
  for (const auto& [name, value] : answer->headers) {
    if (is_visible_ascii(value)) result.headers[name] = value;
  }
  return result;
}

}  // namespace nimbo
