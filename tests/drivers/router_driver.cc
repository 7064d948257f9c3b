// Calls one operation of src/openwrt/router with the router's stored settings, and prints its
// result: "ok", an error text, or a value.
//
// Under the name nimbo-openwrt, `[--data-dir DIR] start [--standby]` plays a daemon whose engine is
// up: it holds the controller's port until it is signalled, and a full one diverts first.

#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>

#include "base/text.h"
#include "net/tcp.h"
#include "openwrt/router/daemon_control.h"
#include "openwrt/router/daemon_processes.h"
#include "openwrt/router/dnsmasq.h"
#include "openwrt/router/firewall.h"
#include "openwrt/router/ow_config.h"

using namespace nimbo;

namespace {

void show(const TextResult<void>& result) { fmt::print("{}", result ? "ok" : result.error()); }
void show(const auto& value) { fmt::print("{}", value); }

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> words(argv + 1, argv + argc);
  const std::string data_dir = "/etc/openwrt";
  const OwConfig config = load_ow_config(data_dir);
  const FirewallParams params = firewall_params_from_config(config);
  const Seconds wait(parse_integer<int>(words.back()).value_or(60));

  if (std::ranges::count(words, "start") > 0) {
    const auto listener = listen_on_loopback(config.api_port);
    if (std::ranges::count(words, "--standby") == 0) std::ignore = firewall_apply(params);
    ::pause();
  }

  const std::map<std::string_view, std::function<void()>> operations = {
      {"firewall_apply", [&] { show(firewall_apply(params)); }},
      {"firewall_teardown", [] { firewall_teardown(); }},
      {"firewall_table_exists", [] { show(firewall_table_exists()); }},
      {"dnsmasq_apply", [&] { show(dnsmasq_apply(params)); }},
      {"dnsmasq_revert", [] { show(dnsmasq_revert()); }},
      {"find_all_daemon_pids", [] { show(find_all_daemon_pids()); }},
      {"kill_all_daemons", kill_all_daemons},
      {"kill_standby_daemons", [] { kill_daemons(find_standby_daemon_pids); }},
      {"restart_daemon", [&] { show(restart_daemon(data_dir, wait)); }},
      {"clear_runtime", [&] { show(clear_runtime(data_dir)); }},
      {"cmd_standby_warmup", [&] { show(cmd_standby_warmup(data_dir, config, wait)); }},
  };
  operations.at(words.front())();
}
