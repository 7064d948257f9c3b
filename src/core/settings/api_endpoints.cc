#include "core/settings/api_endpoints.h"

#include <algorithm>
#include <tuple>

#include "base/atomic_file.h"
#include "base/json_record.h"
#include "base/redact.h"
#include "log/log.h"
#include "net/answer_limits.h"
#include "storage/cipher.h"
#include "storage/encrypted_store.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::api_endpoints"};

constexpr uint64_t kChoiceLifetimeSeconds = 86400;
constexpr auto kMarkLifetime = 10min;

bool lists(const std::vector<std::string>& urls, const std::string& url) {
  return std::ranges::find(urls, url) != urls.end();
}

std::optional<std::string> load_recent_choice(const std::string& path) {
  const auto text = read_encrypted_text(path);
  if (!text) return std::nullopt;
  const JsonResult<Json> record = parse_json(*text, kSmallAnswerLimits, RepeatedKeys::Refuse);
  std::string url;
  uint64_t saved_at = 0;
  if (!record ||
      !RecordReader(*record).required("url", url).required("saved_at_secs", saved_at).ok()) {
    return std::nullopt;
  }
  // A time in the future counts as now: a router's clock starts in the past.
  const auto now = static_cast<uint64_t>(now_unix_seconds());
  if (now > saved_at && now - saved_at >= kChoiceLifetimeSeconds) return std::nullopt;
  return url;
}

void save_choice(const std::string& path, const std::string& url) {
  const OrderedJson record{{"url", url}, {"saved_at_secs", now_unix_seconds()}};
  const TextResult<std::string> encrypted = encrypt_for_storage(dump_json(record));
  if (!encrypted) {
    LOG_WARN(kLog, "[ApiEndpoint] 选优结果加密失败: {}", encrypted.error());
  } else if (const auto written = write_file_atomically(path, *encrypted); !written) {
    LOG_WARN(kLog, "[ApiEndpoint] 选优结果持久化失败: {}", written.error());
  }
}

std::string describe(const EndpointProbe& probe) {
  if (probe.latency) return fmt::format("{}ms", probe.latency->count());
  return probe.abandoned ? "未等待" : "不可达";
}

/// The quickest reachable candidate, a suspect one only for want of another.
std::optional<std::string> race_for_choice(const std::vector<EndpointCandidate>& candidates) {
  LOG_INFO(kLog, "[ApiEndpoint] 开始并行探测 {} 个端点", candidates.size());
  const std::vector<EndpointProbe> probes = probe_endpoints(candidates);

  std::vector<std::tuple<bool, Millis, size_t>> ranking;
  for (size_t i = 0; i < candidates.size(); ++i) {
    LOG_INFO(kLog, "[ApiEndpoint] {} 延迟={}", redact_url(candidates[i].url), describe(probes[i]));
    if (probes[i].latency) ranking.emplace_back(candidates[i].suspect, *probes[i].latency, i);
  }
  if (ranking.empty()) {
    LOG_WARN(kLog,
             "[ApiEndpoint] ⚠️ 全部端点探测失败，交由请求期轮换逐个尝试");
    return std::nullopt;
  }
  const EndpointCandidate& best = candidates[std::get<2>(std::ranges::min(ranking))];
  if (best.suspect) LOG_INFO(kLog, "[ApiEndpoint] 全部端点近期均故障过，忽略标记按延迟选");
  return best.url;
}

}  // namespace

ApiEndpoints::ApiEndpoints(std::string cache_path) : cache_path_(std::move(cache_path)) {}

void ApiEndpoints::update_api_endpoints(std::vector<std::string> urls) {
  const std::vector<EndpointCandidate> candidates = replace_list(std::move(urls));
  if (candidates.empty()) return;

  if (const auto cached = load_recent_choice(cache_path_); cached && adopt(*cached)) {
    LOG_INFO(kLog, "[ApiEndpoint] 命中缓存端点: {}", redact_url(*cached));
  } else if (const auto winner = race_for_choice(candidates); winner && adopt(*winner)) {
    LOG_INFO(kLog, "[ApiEndpoint] ✅ 选中 {}", redact_url(*winner));
    save_choice(cache_path_, *winner);
  }
}

size_t ApiEndpoints::size() const {
  const std::lock_guard lock(mutex_);
  return urls_.size();
}

std::string ApiEndpoints::effective_panel_url(const std::string& panel_url) const {
  const std::lock_guard lock(mutex_);
  return current_.value_or(panel_url);
}

void ApiEndpoints::remember_api_endpoint(std::string url) {
  const std::lock_guard lock(mutex_);
  current_ = std::move(url);
}

void ApiEndpoints::mark_endpoint_failed(const std::string& url, Instant now) {
  const std::lock_guard lock(mutex_);
  failed_at_[url] = now;
}

std::optional<std::string> ApiEndpoints::next_api_endpoint(const std::string& url) {
  const std::lock_guard lock(mutex_);
  if (urls_.size() < 2) return std::nullopt;
  auto next = std::ranges::find(urls_, url);
  if (next == urls_.end() || ++next == urls_.end()) next = urls_.begin();
  if (*next == url) return std::nullopt;
  return current_ = *next;
}

std::vector<EndpointCandidate> ApiEndpoints::replace_list(std::vector<std::string> urls) {
  LOG_INFO(kLog, "[ApiEndpoint] 端点列表已更新: {} 个", urls.size());
  const std::lock_guard lock(mutex_);
  if (urls != urls_) {
    urls_ = std::move(urls);
    if (current_ && !lists(urls_, *current_)) current_.reset();
    std::erase_if(failed_at_, [&](const auto& mark) { return !lists(urls_, mark.first); });
  }
  if (current_ || urls_.size() < 2) return {};

  const Instant now = Clock::now();
  std::erase_if(failed_at_, [&](const auto& mark) { return now - mark.second >= kMarkLifetime; });
  std::vector<EndpointCandidate> candidates;
  for (const std::string& url : urls_) candidates.push_back({url, failed_at_.contains(url)});
  return candidates;
}

bool ApiEndpoints::adopt(const std::string& url) {
  const std::lock_guard lock(mutex_);
  if (!lists(urls_, url)) return false;
  current_ = url;
  return true;
}

}  // namespace nimbo
