#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/json_fwd.h"

// Error reports in Sentry's envelope protocol. The client is process-wide and thread-safe. No call
// but `end_telemetry_session` waits for the network, and while the client is off all do nothing, so
// callers need not ask first. Every text is redacted before it leaves.

namespace nimbo {

struct TelemetryConfig {
  /// "https://KEY@host/PROJECT"; empty leaves the client off.
  std::string dsn;
  std::string app_id;
  std::string display_name;
  std::string version;
  std::string brand;
  std::string engine;
  std::string platform;
  std::string environment;
  std::string config_url;
};

/// Empty members are left out of reports.
struct TelemetryUser {
  std::string id;
  std::string email;
  std::string plan;
  std::string expire;
};

enum class TelemetryLevel { Debug, Info, Warning, Error, Fatal };

using TelemetryTags = std::map<std::string, std::string>;

/// Starts the client and has an uncaught exception reported. Only a process's first call counts.
void init_telemetry(const TelemetryConfig& config);

bool telemetry_active();

/// Tags, extra values and the user ride along on every later report.
void set_telemetry_tag(std::string_view name, std::string_view value);
void remove_telemetry_tag(std::string_view name);
void set_telemetry_extra(std::string_view name, const Json& value);
void remove_telemetry_extra(std::string_view name);

/// The plan and the expiry become the tags "user.plan" and "user.expire".
void set_telemetry_user_context(const TelemetryUser& user);
void clear_telemetry_user_context();

/// A report carries the last 100 breadcrumbs.
void add_breadcrumb(std::string_view category, std::string_view message,
                    TelemetryLevel level = TelemetryLevel::Info);

/// Sends a report in the background. `tags` hold for this report only.
void capture_message(std::string_view message, TelemetryLevel level,
                     const TelemetryTags& tags = {});

/// Waits up to two seconds for unsent reports and turns the client off.
void end_telemetry_session();

}  // namespace nimbo
