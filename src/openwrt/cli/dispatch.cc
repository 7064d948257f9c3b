#include "openwrt/cli/dispatch.h"

#include <csignal>
#include <exception>

#include "base/redact.h"
#include "base/text.h"
#include "log/log.h"
#include "log/logger.h"
#include "log/telemetry.h"
#include "openwrt/commands/envelope.h"
#include "openwrt/commands/process_setup.h"
#include "panel/ui_locale.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"nimbo_openwrt"};

Json envelope_of(const Cli& cli, std::string_view log_name) try {
  return cli.command->handler(cli.call);
} catch (const std::exception& error) {
  capture_message(fmt::format("{}: {}", log_name, error.what()), TelemetryLevel::Fatal);
  return log_failure_envelope(log_name, "internal_unexpected", error.what());
}

void log_outcome(std::string_view log_name, const Json& envelope) {
  if (as_bool(member(envelope, "ok")) == false) {
    LOG_WARN(kLog, "[openwrt] 命令返回失败 cmd={} error={}", log_name,
             redact_text(text_at(envelope, "error", "(no error field)")));
  } else {
    LOG_INFO(kLog, "[openwrt] 命令成功 cmd={}", log_name);
  }
}

}  // namespace

int run_command(const Cli& cli) {
  if (cli.command->foreground) return cli.command->foreground(cli.call);

  const std::string log_name = replace_all(cli.command->name, "-", "_");
  init_logging_and_telemetry(cli.call);
  set_log_span(fmt::format("openwrt_cmd{{cmd={}}}", log_name));
  LOG_INFO(kLog, "[openwrt] 命令开始 cmd={}", log_name);
  if (const auto lang = normalize_lang(cli.call.text("lang")); !lang.empty()) set_ui_locale(lang);

  const Json envelope = envelope_of(cli, log_name);
  log_outcome(log_name, envelope);

  // Only now: until here a broken pipe was a child's or a server's, not our caller's.
  if (!cli.command->ignores_sigpipe) std::signal(SIGPIPE, SIG_DFL);
  print_json_line(envelope);
  std::signal(SIGPIPE, SIG_IGN);
  end_telemetry_session();
  return 0;
}

}  // namespace nimbo
