#include "panel/panel_http.h"

#include <algorithm>
#include <map>
#include <utility>

#include "base/guarded.h"
#include "base/json.h"
#include "base/redact.h"
#include "base/text.h"
#include "log/log.h"
#include "net/answer_limits.h"
#include "panel/ui_locale.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_panel::client"};

constexpr int kMaxRedirects = 4;
constexpr size_t kMaxSharedTransports = 8;
constexpr const char* kDefaultUserAgent = "App/0.0.0";

HttpHeaders form_headers() {
  return {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
}

/// Empty, for a direct request, when there is no proxy or an unusable one.
std::string proxy_of(const PanelClientOptions& options) {
  if (!options.proxy) return {};
  const std::string url = (options.proxy->contains("://") ? "" : "http://") + *options.proxy;
  return is_usable_proxy(url) ? url : "";
}

std::shared_ptr<HttpClient> build_transport() {
  return std::make_shared<HttpClient>(HttpClient::Cookies::Keep);
}

std::shared_ptr<HttpClient> shared_transport(const std::string& proxy, const std::string& token) {
  using Key = std::pair<std::string, std::string>;
  static Guarded<std::map<Key, std::shared_ptr<HttpClient>>> transport_cache;

  const Key key{proxy, token};
  const auto cache = transport_cache.lock();
  if (const auto found = cache->find(key); found != cache->end()) return found->second;
  if (cache->size() >= kMaxSharedTransports) cache->clear();
  return (*cache)[key] = build_transport();
}

}  // namespace

PanelHttpClient::PanelHttpClient(const PanelClientOptions& options, std::string_view base_url,
                                 std::string_view api_prefix, std::shared_ptr<HttpClient> transport)
    : options_(options),
      base_url_(trim_end(base_url, "/")),
      api_prefix_(api_prefix),
      user_agent_(trim(options.user_agent)),
      transport_(std::move(transport)) {
  if (user_agent_.empty()) {
    LOG_DEBUG(kLog, "[panel] User-Agent 留空 → 走 builder fallback ({})", kDefaultUserAgent);
  } else {
    LOG_DEBUG(kLog, "[panel] 设置 User-Agent ua={}", user_agent_);
  }
}

PanelHttpClient PanelHttpClient::for_login(const PanelClientOptions& options,
                                           std::string_view api_prefix) {
  return {options, options.base_url, api_prefix, build_transport()};
}

PanelHttpClient PanelHttpClient::for_session(const PanelClientOptions& options,
                                             const Session& session, std::string_view api_prefix) {
  return {options, session.panel_url, api_prefix,
          shared_transport(proxy_of(options), session.token)};
}

void PanelHttpClient::set_token(std::string token) {
  LOG_DEBUG(kLog, "[panel] 🔐 注入 token base_url={} prefix=*** len={}", redact_url(base_url_),
            token.size());
  token_ = std::move(token);
}

PanelResult<Json> PanelHttpClient::get(std::string_view path,
                                       const HttpHeaders& extra_headers) const {
  HttpRequest request = new_request("GET 请求", path, {});
  authorize(request);
  request.headers.insert(request.headers.end(), extra_headers.begin(), extra_headers.end());
  return send_get(std::move(request));
}

PanelResult<Json> PanelHttpClient::get_with_cookie(std::string_view path,
                                                   const std::string& cookie) const {
  return send_get(
      new_request("GET 带 cookie", path, {{"Cookie", cookie}, {"Accept", "application/json"}}));
}

PanelResult<Json> PanelHttpClient::post_json(std::string_view path, const Json& body) const {
  return send_post(
      new_post("POST 请求", path, {{"Content-Type", "application/json"}}, dump_json(body)));
}

PanelResult<Json> PanelHttpClient::post_form(std::string_view path,
                                             const FormFields& fields) const {
  return send_post(new_post("POST 表单请求", path, form_headers(), form_encode(fields)));
}

PanelResult<PanelAnswer> PanelHttpClient::post_form_raw(std::string_view path,
                                                        const FormFields& fields) const {
  auto answer = send(new_post("POST 表单原始响应", path, form_headers(), form_encode(fields)));
  if (answer && is_redirect(answer->response)) {
    return fail(classify_redirect(answer->response, Repeatable::No));
  }
  return answer;
}

std::string PanelHttpClient::build_url(std::string_view path) const {
  if (const auto encrypted = cipher_ ? cipher_->encrypt(path) : std::nullopt) {
    return base_url_ + *encrypted;
  }
  return fmt::format("{}{}{}", base_url_, api_prefix_, path);
}

HttpRequest PanelHttpClient::new_request(std::string_view kind, std::string_view path,
                                         HttpHeaders headers) const {
  if (cipher_) headers.push_back({std::string(kMiddlewareIvHeader), cipher_->iv()});
  headers.push_back({"User-Agent", user_agent_.empty() ? kDefaultUserAgent : user_agent_});
  if (const auto locale = current_ui_locale()) {
    headers.push_back({"content-language", *locale});
    headers.push_back({"Accept-Language", *locale});
  }
  HttpRequest request{.url = build_url(path),
                      .headers = std::move(headers),
                      .proxy = proxy_of(options_),
                      .timeout = options_.limits.request,
                      .connect_timeout = options_.limits.connect,
                      .max_redirects = 0,
                      .max_body_bytes = kPanelAnswerLimits.max_bytes};
  LOG_DEBUG(kLog, "{} {}", kind, redact_url(request.url));
  return request;
}

HttpRequest PanelHttpClient::new_post(std::string_view kind, std::string_view path,
                                      HttpHeaders headers, std::string body) const {
  HttpRequest request = new_request(kind, path, std::move(headers));
  request.method = "POST";
  request.body = std::move(body);
  authorize(request);
  return request;
}

void PanelHttpClient::authorize(HttpRequest& request) const {
  if (token_) request.headers.push_back({"Authorization", *token_});
}

PanelResult<PanelAnswer> PanelHttpClient::send(HttpRequest request) const {
  if (deadline_) request.timeout = std::clamp(time_until(*deadline_), 1ms, request.timeout);
  auto response = transport_->fetch(request, options_.stop);
  if (response) return PanelAnswer{*std::move(response)};

  const HttpError& error = response.error();
  const bool body_failed = error.status != 0 && (error.kind == HttpErrorKind::Body ||
                                                 error.kind == HttpErrorKind::TooLarge);
  if (!body_failed) return fail(classify_transport_error(request.url, error));
  return PanelAnswer{{.status = error.status, .url = request.url}, error.text};
}

PanelResult<Json> PanelHttpClient::send_get(HttpRequest request) const {
  for (int hops = 0;; ++hops) {
    const PanelAnswer answer = TRY(send(request));
    const auto target = hops < kMaxRedirects ? followable_redirect(answer.response) : std::nullopt;
    if (!target) return process_response(user_agent_, answer, Repeatable::Yes);
    LOG_INFO(kLog, "[panel] 跟随重定向 from={} to={} status={}", redact_url(request.url),
             redact_url(*target), answer.response.status);
    request.url = *target;
  }
}

PanelResult<Json> PanelHttpClient::send_post(HttpRequest request) const {
  const PanelAnswer answer = TRY(send(std::move(request)));
  return process_response(user_agent_, answer, Repeatable::No);
}

}  // namespace nimbo
