#include "log/report_sender.h"

#include "base/path.h"
#include "base/text.h"
#include "log/log.h"
#include "log/thread.h"
#include "net/http.h"
#include "net/url.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_log::telemetry"};
constexpr size_t kMaxUnsent = 30;

}  // namespace

std::optional<ReportEndpoint> ReportEndpoint::from_dsn(std::string_view dsn) {
  const std::optional<Url> url = parse_url(dsn);
  if (!url || url->userinfo.empty() || file_name(url->path).empty()) return std::nullopt;
  return ReportEndpoint{
      .url = fmt::format("{}{}/api/{}/envelope/", url->origin(),
                         trim_end(parent_path(url->path), "/"), file_name(url->path)),
      .public_key = std::string(split(url->userinfo, ':').front())};
}

ReportSender::ReportSender(ReportEndpoint endpoint, std::string client_name)
    : endpoint_(std::move(endpoint)), client_name_(std::move(client_name)) {}

void ReportSender::send(std::string envelope) {
  const std::lock_guard lock(mutex_);
  if (unsent_.size() == kMaxUnsent) return;
  unsent_.push_back(std::move(envelope));
  changed_.notify_all();
  if (!thread_.joinable()) {
    thread_ = start_thread("nimbo-reports", [this](std::stop_token stop) { post_all(stop); });
  }
}

void ReportSender::flush(Millis limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return unsent_.empty(); });
}

void ReportSender::post_all(std::stop_token stop) {
  const std::string auth = fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_key={}",
                                       client_name_, endpoint_.public_key);
  HttpRequest request{
      .method = "POST",
      .url = endpoint_.url,
      .headers = {{"Content-Type", "application/x-sentry-envelope"}, {"X-Sentry-Auth", auth}},
      .timeout = 15s};

  std::unique_lock lock(mutex_);
  while (changed_.wait(lock, stop, [&] { return !unsent_.empty(); }) && !stop.stop_requested()) {
    request.body = std::move(unsent_.front());
    lock.unlock();
    const HttpResult answer = http_fetch(request, stop);
    if (!answer || !answer->is_success()) {
      LOG_DEBUG(kLog, "[telemetry] 上报失败 error={}",
                answer ? http_status_text(answer->status) : answer.error().text);
    }
    lock.lock();
    unsent_.pop_front();
    changed_.notify_all();
  }
}

}  // namespace nimbo
