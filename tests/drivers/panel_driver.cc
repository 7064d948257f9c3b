// Makes single calls to a panel, which the commands only make in chains. Prints an envelope.
//
//     panel_driver DATA_DIR SETTINGS login URL KIND EMAIL PASSWORD
//     panel_driver DATA_DIR SETTINGS subscription SESSION
//     panel_driver DATA_DIR SETTINGS rates SESSION
//
// It logs everything, and follows a failure with an error report.

#include <span>
#include <string>
#include <vector>

#include "core/account/account.h"
#include "core/nimbo_core.h"
#include "log/telemetry.h"
#include "openwrt/commands/envelope.h"
#include "openwrt/commands/process_setup.h"
#include "panel/error_keys.h"

namespace nimbo {
namespace {

using Arguments = std::span<const std::string>;

Result<Json> login(Account& account, Arguments arguments) {
  const std::string session =
      TRY(account.panel_login(arguments[0], arguments[1], {arguments[2], arguments[3]}));
  return Json(session);
}

Result<Json> subscription(Account& account, Arguments arguments) {
  const SubscriptionInfo info = TRY(account.panel_get_subscription(arguments[0]));
  return Json{{"url", info.subscribe_url},
              {"token", info.token},
              {"plan", info.plan_name},
              {"expires", info.expired_at}};
}

Result<Json> rates(Account& account, Arguments arguments) {
  const Session session = TRY(parse_session(arguments[0]));
  const auto client = TRY(account.panel_caller().build_panel_client(
      session.panel_url, panel_type_to_string(session.panel_type), std::nullopt));
  const auto servers = client->fetch_server_rates(session);
  if (!servers) return fail(panel_error_to_core_error("refused", servers.error()));
  Json table = Json::object();
  for (const ServerRate& server : *servers) table[server.name] = server.rate;
  return table;
}

void run(Arguments words) {
  init_logging_and_telemetry({.data_dir = words[0], .verbose = 2, .reports_errors = true});
  NimboCore core(words[0]);
  core.load_app_settings("", words[1]);

  const auto call = words[2] == "login" ? login : words[2] == "rates" ? rates : subscription;
  const Result<Json> result = call(core.account(), words.subspan(3));
  if (!result) capture_message(result.error().to_string(), TelemetryLevel::Error);
  print_json_line(result ? ok_envelope(*result) : core_error_envelope(result.error()));
  end_telemetry_session();
}

}  // namespace
}  // namespace nimbo

int main(int argc, char** argv) { nimbo::run(std::vector<std::string>(argv + 1, argv + argc)); }
