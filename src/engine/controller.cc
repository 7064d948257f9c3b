#include "engine/controller.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <system_error>
#include <thread>

#include "base/guarded.h"
#include "base/json.h"
#include "base/redact.h"
#include "base/text.h"
#include "base/utf8.h"
#include "base/yaml.h"
#include "engine/controller_secret.h"
#include "log/log.h"
#include "log/thread.h"
#include "net/answer_limits.h"
#include "net/url.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_engine::engine"};

constexpr Millis kReadTimeout = 2s;
constexpr Millis kSlowReadTimeout = 10s;
constexpr Millis kLeastPoll = 50ms;
constexpr Millis kMaxDelayTimeout = 30s;  // The engine reads the number into 16 signed bits.
constexpr Millis kDelayMargin = 1s;
constexpr Millis kModeRetryPause = 200ms;
constexpr Millis kWorkLook =
    200ms;  ///< How often a request kept while the engine works looks at it.
constexpr size_t kPooledClients = 32;
/// A built-in's own entry: answered, and small, once the engine has taken its configuration's
/// proxies, whose list it would write whole for `/proxies`. Before then the controller, which opens
/// first, answers 404 for it.
constexpr std::string_view kReadinessPath = "/proxies/DIRECT";
constexpr int kPassingStatuses[] = {502, 503, 504, 408, 429};

std::string encode_all(std::string_view text) { return percent_encode(text, ""); }

Millis cap_delay_timeout(Millis requested) {
  static std::atomic_flag warned;
  if (requested > kMaxDelayTimeout && !warned.test_and_set()) {
    LOG_WARN(kLog,
             "[clash-api] 测速超时超出内核可解析范围，已钉到上限 requested_ms={} capped_ms={}",
             requested.count(), kMaxDelayTimeout.count());
  }
  return std::min(requested, kMaxDelayTimeout);
}

std::optional<uint64_t> parse_delay(const HttpResponse& response) {
  const auto document = parse_json(response.body, kSmallAnswerLimits);
  if (!document) {
    LOG_WARN(kLog, "[clash-api] delay JSON 解析失败 body={} err={}", controller_body_head(response),
             document.error());
    return std::nullopt;
  }
  return as_integer<uint64_t>(member(*document, "delay"));
}

/// The document of a successful answer; nothing for any other.
std::optional<Json> json_of(const HttpResult& response) {
  if (!response || !response->is_success()) return std::nullopt;
  auto document = parse_json(response->body, kEngineAnswerLimits);
  if (!document) return std::nullopt;
  return std::make_optional(*std::move(document));
}

Result<void, HttpError> check_whole_config(std::string_view config) {
  const TextResult<YamlNode> document = parse_yaml(config);
  if (!document) {
    return fail(HttpError{HttpErrorKind::InvalidRequest, "configuration: " + document.error()});
  }
  for (const std::string_view key : {"proxies", "proxy-groups", "rules"}) {
    if (!(*document)[key].is_sequence()) {
      return fail(HttpError{HttpErrorKind::InvalidRequest,
                            fmt::format("configuration without a list of {}", key)});
    }
  }
  return {};
}

/// `request` within `bound`, kept while `progress`, the engine's processor time, grows; without
/// `progress`, within the patience. Any status is an answer; a wait that ran out is a `Timeout`
/// that says so, of `what` ("重载": "重载超时: …").
HttpResult controller_request_while_working(uint16_t port, ControllerRequest request,
                                            ProgressBound bound, const ProgressSource& progress,
                                            std::string_view what, std::stop_token stop) {
  request.timeout = bound.patience;
  if (!progress) return controller_request(port, std::move(request), stop);

  // The request cannot be lengthened once sent: it is given the ceiling, and ended when the engine
  // stops working.
  request.timeout = bound.ceiling;
  ProgressWait wait(bound, progress, Clock::now());
  std::stop_source ended;
  const std::stop_callback follow(stop, [&] { ended.request_stop(); });
  std::atomic<bool> out_of_time = false;
  std::jthread watch;
  try {
    watch = start_thread("nimbo-engine-wait", [&](std::stop_token done) {
      while (sleep_for(kWorkLook, done)) {
        if (wait.may_go_on(Clock::now())) continue;
        out_of_time = true;
        ended.request_stop();
        return;
      }
    });
  } catch (const std::system_error&) {
    request.timeout = bound.patience;  // Without a thread to watch, as long as an idle engine.
  }
  HttpResult answer = controller_request(port, std::move(request), ended.get_token());
  watch = {};
  if (answer || !out_of_time) return answer;
  return fail(HttpError{.kind = HttpErrorKind::Timeout,
                        .text = fmt::format("{}超时: {}", what, wait.reason(Clock::now()))});
}

/// A request that sets one value in the engine, with the log lines and errors that these share.
class Change {
 public:
  struct Description {
    std::string_view operation;
    std::string method;
    std::string path;
    std::string_view key;      ///< The value's name in the body,
    std::string_view subject;  ///< and in a log line.
    std::string_view value;
  };

  Change(uint16_t port, EngineType kind, const Description& what)
      : port_(port),
        kind_(kind),
        what_(what),
        request_{what.method, what.path, dump_json(Json{{what.key, what.value}})} {
    LOG_INFO(kLog, "[clash-api] {}: {} {} body={} 引擎={}", what.operation, what.method, url(),
             request_.body, kind);
  }

  std::string url() const { return controller_url(port_, request_.path); }
  int64_t elapsed() const { return elapsed_ms(start_); }

  EngineResult<HttpResponse> send(std::stop_token stop) const {
    HttpResult response = controller_request(port_, request_, stop);
    if (response) return *std::move(response);
    const HttpError& error = response.error();
    if (means_engine_down(error)) {
      LOG_INFO(kLog, "[clash-api] {} 连接/超时失败 url={}, {}={}, 耗时={}ms: {} (推断引擎未跑)",
               what_.operation, url(), what_.subject, what_.value, elapsed(), error.text);
      return fail_engine(EngineError::Kind::NotRunning);
    }
    LOG_ERROR(kLog, "[clash-api] {} HTTP 失败 url={}, {}={}, 耗时={}ms: {}", what_.operation, url(),
              what_.subject, what_.value, elapsed(), error.text);
    return fail_engine(EngineError::Kind::CommError,
                       fmt::format("{} API 请求失败: {}", kind_, error.text));
  }

  std::unexpected<EngineError> refused(std::string_view status) const {
    return fail_engine(EngineError::Kind::CommError, fmt::format("{} API 返回 {}", kind_, status));
  }

 private:
  uint16_t port_;
  EngineType kind_;
  Description what_;
  ControllerRequest request_;
  Instant start_ = Clock::now();
};

}  // namespace

std::shared_ptr<HttpClient> clash_api_client(Millis timeout) {
  static Guarded<std::map<int64_t, std::shared_ptr<HttpClient>>> pool;
  const auto clients = pool.lock();
  if (const auto found = clients->find(timeout.count()); found != clients->end())
    return found->second;
  // Without an order of use to go by, a full pool starts afresh.
  if (clients->size() >= kPooledClients) clients->clear();
  return clients->emplace(timeout.count(), std::make_shared<HttpClient>()).first->second;
}

HttpResult controller_request(uint16_t port, ControllerRequest request, std::stop_token stop) {
  HttpHeaders headers;
  if (!request.body.empty()) headers.push_back({"Content-Type", "application/json"});
  if (std::string secret = controller_secret(); !secret.empty()) {
    headers.push_back({"Authorization", "Bearer " + std::move(secret)});
  }
  const Millis timeout = std::min(time_until(request.cut_off), request.timeout);
  return clash_api_client(request.timeout)
      ->fetch({.method = std::move(request.method),
               .url = controller_url(port, request.path),
               .headers = std::move(headers),
               .body = std::move(request.body),
               .timeout = timeout,
               .path_as_is = true,  // A node may be called "..".
               .max_body_bytes = kEngineAnswerLimits.max_bytes},
              stop);
}

std::optional<Json> controller_get_json(uint16_t port, std::string path, Millis timeout,
                                        std::stop_token stop) {
  return json_of(controller_request(port, {.path = std::move(path), .timeout = timeout}, stop));
}

std::string controller_url(uint16_t port, std::string_view path) {
  return fmt::format("http://127.0.0.1:{}{}", port, path);
}

std::string controller_proxy_path(std::string_view name) {
  return "/proxies/" + percent_encode(name, "-_~");
}

bool means_engine_down(const HttpError& error) {
  return error.is_connect() || error.kind == HttpErrorKind::Timeout;
}

std::string controller_status_text(int status) {
  const std::string_view phrase = http_reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? "<unknown status code>" : phrase);
}

std::string_view controller_body_head(const HttpResponse& response) {
  return take_chars(response.body, 200);
}

bool clash_api_alive(uint16_t port) {
  const HttpResult answer = controller_request(port, {.path = "/version", .timeout = 400ms});
  if (!answer)
    LOG_DEBUG(kLog, "[clash-api] /version 探活失败 port={} error={}", port, answer.error().text);
  return answer && answer->is_success();
}

bool wait_controller_ready(uint16_t port, ProgressWait& wait, Millis poll,
                           const std::function<bool()>& give_up, std::stop_token stop) {
  const Instant start = Clock::now();
  for (int attempt = 1;; ++attempt) {
    const Instant cut_off = std::max(wait.deadline(), Clock::now() + kReadTimeout);
    const HttpResult response = wait.leaving_out(
        [&] {
          return controller_request(port,
                                    {.path = std::string(kReadinessPath),
                                     .timeout = kSlowReadTimeout,
                                     .cut_off = cut_off},
                                    stop);
        },
        [](const HttpResult& answer) { return answer.has_value(); });
    if (response && response->is_success()) {
      LOG_INFO(kLog, "[clash-api] 控制面就绪 port={} 第 {} 次轮询 耗时={}ms", port, attempt,
               elapsed_ms(start));
      return true;
    }
    if (give_up && give_up()) return false;
    if (!wait.may_go_on(Clock::now())) {
      LOG_INFO(kLog, "[clash-api] 控制面等待结束 port={} attempts={}: {}", port, attempt,
               wait.reason(Clock::now()));
      return false;
    }
    if (!sleep_for(std::min(std::max(poll, kLeastPoll), time_until(wait.deadline())), stop))
      return false;
  }
}

std::string controller_timed_out(uint16_t port, const ProgressWait& wait) {
  return fmt::format("启动超时: Clash API :{} 未应答，{}", port, wait.reason(Clock::now()));
}

std::optional<uint64_t> clash_api_delay(uint16_t port, std::string_view node,
                                        std::string_view test_url, Millis timeout,
                                        std::stop_token stop) {
  const auto path_for = [&, capped = cap_delay_timeout(timeout)](std::string_view url) {
    return fmt::format("/proxies/{}/delay?url={}&timeout={}", encode_all(node), encode_all(url),
                       capped.count());
  };
  // Once it is encoded, a token in the test address can no longer be recognised.
  const auto shown_url = [&] { return controller_url(port, path_for(redact_url(test_url))); };
  const Millis http_timeout = timeout + kDelayMargin;
  LOG_DEBUG(kLog,
            "[clash-api] delay 请求: GET {} (node={}, kernel_timeout={}ms, http_timeout={}ms)",
            shown_url(), node, timeout.count(), http_timeout.count());

  const Instant start = Clock::now();
  const HttpResult response =
      controller_request(port, {.path = path_for(test_url), .timeout = http_timeout}, stop);
  if (!response && response.error().status / 100 == 2) {
    LOG_WARN(kLog, "[clash-api] delay 读取 body 失败 url={} error={}", shown_url(),
             response.error().text);
    return std::nullopt;
  }
  if (!response) {
    LOG_DEBUG(kLog, "[clash-api] delay 请求失败 node={}, url={}, 耗时={}ms, 错误={}", node,
              shown_url(), elapsed_ms(start), response.error().text);
    return std::nullopt;
  }
  const std::string status = controller_status_text(response->status);
  if (!response->is_success()) {
    LOG_DEBUG(kLog, "[clash-api] delay 非 200: status={}, url={}, 耗时={}ms, body 前 200 字符={}",
              status, shown_url(), elapsed_ms(start), controller_body_head(*response));
    return std::nullopt;
  }
  LOG_DEBUG(kLog, "[clash-api] delay 响应: status={}, 耗时={}ms, body 前 200 字符={}", status,
            elapsed_ms(start), controller_body_head(*response));
  return parse_delay(*response);
}

EngineResult<void> clash_api_select(uint16_t port, std::string_view group, std::string_view node,
                                    EngineType kind, std::stop_token stop) {
  const Change change(port, kind,
                      {"select_node", "PUT", controller_proxy_path(group), "name", "node", node});
  const HttpResponse response = TRY(change.send(stop));
  const std::string status = controller_status_text(response.status);
  if (!response.is_success()) {
    LOG_INFO(kLog,
             "[clash-api] select_node 非 2xx (单节点 backend 问题，调用方按 Err 处理) status={} "
             "url={} elapsed_ms={} body_head={}",
             status, change.url(), change.elapsed(), controller_body_head(response));
    return change.refused(status);
  }
  LOG_INFO(kLog, "[clash-api] 节点已切换为 {} (引擎={}, status={}, 耗时={}ms)", node, kind, status,
           change.elapsed());
  close_all_connections(port, stop);
  return {};
}

EngineResult<void> clash_api_set_mode(uint16_t port, std::string_view mode, EngineType kind,
                                      std::stop_token stop) {
  const Change change(port, kind, {"set_mode", "PATCH", "/configs", "mode", "mode", mode});
  HttpResponse response = TRY(change.send(stop));
  if (std::ranges::count(kPassingStatuses, response.status) != 0) {
    LOG_INFO(kLog, "[clash-api] set_mode 闪 5xx (status={}, attempt=1), 200ms 后 retry 一次",
             controller_status_text(response.status));
    sleep_for(kModeRetryPause, stop);
    response = TRY(change.send(stop));
  }
  const std::string status = controller_status_text(response.status);
  if (!response.is_success()) {
    LOG_INFO(kLog, "[clash-api] set_mode 非 2xx status={} url={} body_head={}", status,
             change.url(), controller_body_head(response));
    return change.refused(status);
  }

  const std::optional<std::string> actual = read_configs_mode(port, stop);
  if (actual && !equals_ignore_ascii_case(*actual, mode)) {
    LOG_ERROR(kLog, "[clash-api] set_mode 返回 {} 但读回仍是 {}（请求 {}）—— 判定未生效", status,
              *actual, mode);
    return fail_engine(EngineError::Kind::CommError,
                       fmt::format("{} 接受了请求但模式仍为 {}（请求 {}）", kind, *actual, mode));
  }
  LOG_INFO(kLog, "[clash-api] 模式已切换为 {} (引擎={}, status={}, 耗时={}ms)", mode, kind, status,
           change.elapsed());
  return {};
}

std::optional<std::string> read_configs_mode(uint16_t port, std::stop_token stop) {
  const std::optional<Json> configs = controller_get_json(port, "/configs", kReadTimeout, stop);
  if (!configs) return std::nullopt;
  return std::optional<std::string>(as_text(member(*configs, "mode")));
}

std::optional<Json> controller_get_json(uint16_t port, std::string path, ProgressBound bound,
                                        const ProgressSource& progress, std::stop_token stop) {
  return json_of(controller_request_while_working(port, {.path = std::move(path)}, bound, progress,
                                                  "读取", std::move(stop)));
}

HttpResult controller_put_config(uint16_t port, const std::string& config, ProgressBound bound,
                                 const ProgressSource& progress, std::stop_token stop) {
  TRY(check_whole_config(config));
  return controller_request_while_working(port,
                                          {.method = "PUT",
                                           .path = "/configs?force=true",
                                           .body = dump_json(Json{{"payload", config}})},
                                          bound, progress, "重载", std::move(stop));
}

void close_all_connections(uint16_t port, std::stop_token stop) {
  const std::string url = controller_url(port, "/connections");
  LOG_INFO(kLog, "[clash-api] close_all_connections: DELETE {}", url);
  const Instant start = Clock::now();
  const HttpResult response =
      controller_request(port, {.method = "DELETE", .path = "/connections"}, stop);
  if (!response) {
    LOG_INFO(kLog,
             "[clash-api] DELETE /connections 失败 url={}, 耗时={}ms, 错误={}, 老连接将自然超时",
             url, elapsed_ms(start), response.error().text);
  } else if (!response->is_success()) {
    LOG_INFO(kLog,
             "[clash-api] DELETE /connections 非 2xx: status={}, 耗时={}ms, body 前 200 字符={}, "
             "老连接将自然超时",
             controller_status_text(response->status), elapsed_ms(start),
             controller_body_head(*response));
  } else {
    LOG_INFO(kLog, "[clash-api] 已清空活跃连接: DELETE {} status={} 耗时={}ms", url,
             controller_status_text(response->status), elapsed_ms(start));
  }
}

}  // namespace nimbo
