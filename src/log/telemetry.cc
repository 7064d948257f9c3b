#include "log/telemetry.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>

#include "base/environment.h"
#include "base/guarded.h"
#include "base/json.h"
#include "base/random.h"
#include "base/redact.h"
#include "base/text.h"
#include "log/log.h"
#include "log/report_sender.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_log::telemetry"};
constexpr size_t kMaxBreadcrumbs = 100;
constexpr Millis kLongestDelay = 1900ms;  // Leaves time to cut the transfer off within two seconds.
constexpr std::string_view kLevelNames[] = {"debug", "info", "warning", "error", "fatal"};

struct Client {
  std::shared_ptr<ReportSender> sender;  // Null while the client is off.
  Json scope;                            // What every event starts from.
};

Guarded<Client>& client() {
  static Guarded<Client> instance;
  return instance;
}

template <typename Change>
void change_scope(Change change) {
  if (const auto current = client().lock(); current->sender) change(current->scope);
}

double timestamp() { return double(now_unix_ms()) / 1000; }

// A report leaves the household, so of an address it keeps only the host.
void redact_texts(Json& value) {
  if (const auto text = as_text(value)) {
    value = redact_key_values(redact_text(*text, redact_url_path));
  } else if (value.is_structured()) {
    for (Json& inner : value) redact_texts(inner);
  }
}

std::string to_envelope(Json event) {
  const std::string id = replace_all(random_uuid(), "-", "");
  const Json release = event["release"];  // "name@version" would pass for an e-mail address.
  redact_texts(event);
  event.update({{"event_id", id}, {"timestamp", timestamp()}, {"release", release}});
  const std::string item = dump_json(event);
  return fmt::format("{}\n{}\n{}\n", dump_json(Json{{"event_id", id}}),
                     dump_json(Json{{"type", "event"}, {"length", item.size()}}), item);
}

Json initial_scope(const TelemetryConfig& config) {
  return {{"platform", "native"},
          {"release", config.app_id + "@" + config.version},
          {"environment", config.environment},
          {"tags",
           {{"app.id", config.app_id},
            {"app.name", config.display_name},
            {"app.version", config.version},
            {"app.brand", config.brand},
            {"app.engine", config.engine},
            {"app.platform", config.platform}}},
          {"extra", {{"config_url", config.config_url}}},
          {"breadcrumbs", Json::array()}};
}

std::string describe_current_exception() try {
  if (const auto exception = std::current_exception()) std::rethrow_exception(exception);
  return "terminated";
} catch (const std::exception& error) {
  return fmt::format("uncaught exception: {}", error.what());
} catch (...) {
  return "uncaught exception";
}

[[noreturn]] void report_and_abort() {
  std::set_terminate(std::abort);
  const std::string what = describe_current_exception();
  LOG_ERROR(kLog, "[telemetry] 进程崩溃 error={}", redact_text(what, redact_url_path));
  capture_message(what, TelemetryLevel::Fatal);
  end_telemetry_session();
  std::abort();
}

}  // namespace

void init_telemetry(const TelemetryConfig& config) {
  static std::atomic_flag initialised;
  if (initialised.test_and_set()) {
    LOG_DEBUG(kLog, "[telemetry] 已初始化，忽略重复调用");
    return;
  }
  if (config.dsn.empty()) return;
  const std::optional<ReportEndpoint> endpoint = ReportEndpoint::from_dsn(config.dsn);
  if (!endpoint) {
    LOG_WARN(kLog, "[telemetry] 上报地址无效，不启用");
    return;
  }

  client().set({std::make_shared<ReportSender>(*endpoint, "nimbo/" + config.version),
                initial_scope(config)});
  std::set_terminate(report_and_abort);
  if (get_env("NIMBO_TELEMETRY_SELF_TEST"))
    capture_message("telemetry self test", TelemetryLevel::Info);
}

bool telemetry_active() { return client().lock()->sender != nullptr; }

void set_telemetry_tag(std::string_view name, std::string_view value) {
  change_scope([&](Json& scope) { scope["tags"][name] = value; });
}

void remove_telemetry_tag(std::string_view name) {
  change_scope([&](Json& scope) { scope["tags"].erase(name); });
}

void set_telemetry_extra(std::string_view name, const Json& value) {
  change_scope([&](Json& scope) { scope["extra"][name] = value; });
}

void remove_telemetry_extra(std::string_view name) {
  change_scope([&](Json& scope) { scope["extra"].erase(name); });
}

void set_telemetry_user_context(const TelemetryUser& user) {
  change_scope([&](Json& scope) {
    scope["user"] = Json::object();
    if (!user.id.empty()) scope["user"]["id"] = user.id;
    if (!user.email.empty()) scope["user"]["email"] = user.email;
    if (!user.plan.empty()) scope["tags"]["user.plan"] = user.plan;
    if (!user.expire.empty()) scope["tags"]["user.expire"] = user.expire;
  });
}

void clear_telemetry_user_context() {
  change_scope([](Json& scope) { scope.erase("user"); });
  remove_telemetry_tag("user.plan");
  remove_telemetry_tag("user.expire");
  LOG_INFO(kLog, "[telemetry] user context cleared");
}

void add_breadcrumb(std::string_view category, std::string_view message, TelemetryLevel level) {
  change_scope([&](Json& scope) {
    Json& trail = scope["breadcrumbs"];
    if (trail.size() == kMaxBreadcrumbs) trail.erase(trail.begin());
    trail.push_back({{"category", category},
                     {"message", message},
                     {"level", kLevelNames[std::to_underlying(level)]},
                     {"timestamp", timestamp()}});
  });
}

void capture_message(std::string_view message, TelemetryLevel level, const TelemetryTags& tags) {
  auto [sender, event] = client().get();
  if (!sender) return;
  event["message"] = message;
  event["level"] = kLevelNames[std::to_underlying(level)];
  for (const auto& [name, value] : tags) event["tags"][name] = value;
  sender->send(to_envelope(std::move(event)));
}

void end_telemetry_session() {
  if (const auto sender = client().exchange({}).sender) sender->flush(kLongestDelay);
}

}  // namespace nimbo
