// Reaches the settings' fallbacks and the standalone pre-proxy, which no command of the router
// does.
//
//     settings_driver DATA_DIR fetch DNS_DOMAIN [URL...]   the source that gave the configuration
//     settings_driver DATA_DIR load DOCUMENT               the update's version, the API endpoint
//     settings_driver DATA_DIR pre-proxy DOCUMENT URL      the body: before and after a node change

#include <span>
#include <string>
#include <vector>

#include "base/format.h"
#include "core/nimbo_core.h"
#include "core/pre_proxy/core_http.h"
#include "core/pre_proxy/pre_proxy.h"
#include "core/pre_proxy/remote_config.h"
#include "core/settings/settings.h"

namespace nimbo {
namespace {

using Arguments = std::span<const std::string>;

void fetch(NimboCore& core, Arguments arguments) {
  const auto result = fetch_remote_config(core.pre_proxy(), arguments.subspan(1), arguments[0]);
  fmt::print("{}\n", result ? result->source : result.error().code);
}

void load(NimboCore& core, Arguments arguments) {
  const auto settings = core.load_app_settings("", arguments[0]).settings;
  fmt::print("{}\n{}\n", settings->update_info.value_or(UpdateInfo{}).latest_version,
             core.settings().api_endpoints().effective_panel_url(""));
}

void use_pre_proxy(NimboCore& core, Arguments arguments) {
  PreProxy proxy(core.engine_context(), {"/usr/bin/mihomo", core.data_dir(), {}, {}});
  proxy.apply_preproxy_settings(core.load_app_settings("", arguments[0]).settings->pre_proxy);
  const CoreHttp http(core.settings(), proxy);

  for (int node = 0; node < 2 && proxy.needs_restart(); ++node) {
    if (const auto started = proxy.restart_engine(); !started) fmt::print("{}\n", started.error());
    const auto answer = http.simple_http_get(arguments[1]);
    fmt::print("{}\n", answer ? answer->body : answer.error().code);
    for (int failure = 0; failure < 3; ++failure) proxy.report_failure();
  }
}

}  // namespace
}  // namespace nimbo

int main(int argc, char** argv) {
  const std::vector<std::string> words(argv, argv + argc);
  nimbo::NimboCore core(words.at(1));
  const std::string& verb = words.at(2);
  const auto run = verb == "fetch"  ? nimbo::fetch
                   : verb == "load" ? nimbo::load
                                    : nimbo::use_pre_proxy;
  run(core, std::span(words).subspan(3));
}
