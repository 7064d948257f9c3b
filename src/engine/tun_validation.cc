#include "engine/tun_validation.h"

#include <algorithm>

#include "base/json.h"
#include "base/text.h"
#include "engine/controller.h"
#include "engine/output_scan.h"
#include "engine/tun_device.h"
#include "log/log.h"
#include "net/answer_limits.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_engine::adapter_common"};
constexpr LogTarget kEngineLog{"proxy_engine::engine"};

constexpr char kDefaultDevice[] = "nimbo_tun";
constexpr Millis kLeastQueryTime = 200ms;
constexpr Millis kMostQueryTime = 3s;
constexpr Millis kProgressInterval = 2s;

struct TunReport {
  bool enabled;
  std::string device;
};

std::optional<TunReport> query_tun(uint16_t port, Millis timeout) {
  const std::string url = controller_url(port, "/configs");
  const HttpResult response = controller_request(port, {.path = "/configs", .timeout = timeout});
  if (!response) {
    LOG_INFO(kEngineLog, "[clash-api] /configs 请求失败 url={} err={}", url, response.error().text);
    return std::nullopt;
  }
  if (!response->is_success()) {
    LOG_WARN(kEngineLog, "[clash-api] /configs HTTP {} url={}",
             controller_status_text(response->status), url);
    return std::nullopt;
  }
  static constexpr std::string_view kTun[] = {"tun"};
  static constexpr JsonLimits kLimits = [] {
    JsonLimits limits = kEngineAnswerLimits;
    limits.kept_keys = kTun;
    return limits;
  }();
  const auto configs = parse_json(response->body, kLimits);
  if (!configs) {
    LOG_WARN(kEngineLog, "[clash-api] /configs 响应非 JSON: {}", configs.error());
    return std::nullopt;
  }
  const Json& tun = member(*configs, "tun");
  const std::optional<bool> enabled = as_bool(member(tun, "enable"));
  if (!enabled) return std::nullopt;
  const std::string device = text_at(tun, "device");
  return TunReport{*enabled, is_blank(device) ? kDefaultDevice : device};
}

double in_seconds(Clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

class Validation {
 public:
  Validation(const TunSubject& engine, const EngineTimings& timings)
      : engine_(engine), timings_(timings) {}

  TextResult<std::string> run() {
    std::string device = TRY(await_device_name());
    const Instant wait_start = Clock::now();
    const Millis timeout = std::max(time_until(deadline_), timings_.tun_interface);
    if (!wait_tun_iface_up(device, timeout, timings_.poll)) {
      return fail(fmt::format("tun_iface_not_up(device={}{})", device, engine_hint_suffix()));
    }
    LOG_INFO(kLog, "[{}] ✓ TUN 接口 {} 已就绪 ({}ms)", engine_.label, device,
             elapsed_ms(wait_start));
    return device;
  }

 private:
  TextResult<std::string> await_device_name() {
    while (true) {
      TRY(detect_tun_start_failure());
      const Millis timeout = std::clamp(time_until(deadline_), kLeastQueryTime, kMostQueryTime);
      const std::optional<TunReport> report = query_tun(engine_.api_port, timeout);
      if (report && report->enabled) return report->device;
      ++(report ? reported_off_ : api_miss_);
      log_progress(report ? "tun.enable=false" : "无有效回报");
      if (Clock::now() >= deadline_) return decide_at_deadline();
      sleep_for(timings_.poll);
    }
  }

  TextResult<std::string> decide_at_deadline() {
    TRY(detect_tun_start_failure());
    if (reported_off_ > 0) {
      return fail(fmt::format(
          "engine_reports_tun_disabled(api_port={}, waited_ms={}, reported_off={}, api_miss={}{})",
          engine_.api_port, elapsed_ms(start_), reported_off_, api_miss_, engine_hint_suffix()));
    }
    LOG_WARN(
        kLog,
        "[{}] TUN 校验:引擎未回报 tun 状态(/configs 无响应 {} 次, api_port={}),回退按名探测 {}",
        engine_.label, api_miss_, engine_.api_port, kDefaultDevice);
    return kDefaultDevice;
  }

  TextResult<void> detect_tun_start_failure() {
    TunOutputScan scan = scan_tun_output(engine_.output());
    if (scan.failure_line) return fail("engine_tun_error: " + *scan.failure_line);
    if (scan.retry_message) retry_hint_ = std::move(scan.retry_message);
    if (!engine_.exit_detail) return {};
    if (const auto detail = engine_.exit_detail())
      return fail(fmt::format("process_exited({})", *detail));
    return {};
  }

  void log_progress(std::string_view answer) {
    if (Clock::now() < next_progress_) return;
    LOG_INFO(kLog,
             "[{}] TUN 校验中: 引擎回报 {}, 已等 {:.1f}s/{:.1f}s, tun.enable=false 共 {} 次, "
             "/configs 无响应 {} 次",
             engine_.label, answer, in_seconds(Clock::now() - start_),
             in_seconds(timings_.tun_validation), reported_off_, api_miss_);
    next_progress_ += kProgressInterval;
  }

  std::string engine_hint_suffix() const {
    return retry_hint_ ? ", engine_hint=" + quote_text(*retry_hint_) : "";
  }

  const TunSubject& engine_;
  const EngineTimings& timings_;
  const Instant start_ = Clock::now();
  const Instant deadline_ = start_ + timings_.tun_validation;
  Instant next_progress_ = start_ + kProgressInterval;
  unsigned reported_off_ = 0;
  unsigned api_miss_ = 0;
  std::optional<std::string> retry_hint_;
};

}  // namespace

TextResult<std::string> validate_tun(const TunSubject& engine, const EngineTimings& timings) {
  return Validation(engine, timings).run();
}

}  // namespace nimbo
