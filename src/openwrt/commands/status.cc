#include "openwrt/commands/status.h"

#include <fcntl.h>

#include <algorithm>

#include "base/atomic_file.h"
#include "base/environment.h"
#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/text.h"
#include "core/engine_control/engine_control.h"
#include "core/groups/proxy_groups.h"
#include "core/nimbo_core.h"
#include "core/settings/settings.h"
#include "net/tcp.h"
#include "openwrt/commands/envelope.h"
#include "openwrt/commands/process_setup.h"
#include "openwrt/router/app_config.h"
#include "openwrt/router/edition.h"
#include "openwrt/router/engine_binary.h"
#include "openwrt/router/firewall.h"
#include "openwrt/router/nodes_in_engine.h"
#include "openwrt/update/processor.h"

namespace nimbo {
namespace {

Json list_websites(const AppSettings& settings) {
  Json websites = Json::array();
  for (const OfficialWebsite& site : settings.official_websites) {
    if (site.show_in_menu && !is_blank(site.url)) {
      websites.push_back({{"name", site.name}, {"url", site.url}});
    }
  }
  return websites;
}

std::optional<std::string> node_in_use(NimboCore& core, const OwConfig& config,
                                       std::stop_token stop) {
  core.engine_control().set_api_port_hint(config.api_port);
  const ProxyGroupSnapshot snapshot = core.proxy_groups().list_proxy_groups(stop);
  const auto main = std::ranges::find(snapshot.groups, true, &ProxyGroupUi::is_main);
  if (snapshot.source == GroupSource::Live && main != snapshot.groups.end() && !main->now.empty())
    return main->now;
  return config.runtime_node;
}

/// What names one state of an executable, or nothing when it is not there.
std::optional<std::string> executable_identity(const std::string& path) {
  const IoResult<UniqueFd> file = open_file(path, O_PATH);
  const IoResult<FileInfo> info = file ? file_info(file->get()) : fail(file.error());
  if (!info) return std::nullopt;
  return fmt::format("{} {} {} {} {}\n", path, info->device, info->inode, info->size,
                     info->modified_ns);
}

/// That of the engine that this process started, or else of the one that the router would start.
/// Asking the latter spawns a large program, and the web interface polls while no daemon answers
/// on the socket: the answer is kept in the temporary directory, in memory, until the file changes.
std::string engine_version(NimboCore& core, const OwConfig& config) {
  const EngineControl& engines = core.engine_control();
  if (engines.session().binary_path) return engines.engine_version();
  const std::optional<std::string> binary =
      find_mihomo_binary(config.binary_path.value_or(""), core.data_dir());
  const std::optional<std::string> identity = binary ? executable_identity(*binary) : std::nullopt;
  if (!identity) return engines.engine_version(binary);
  const std::string memo = join_path(temp_directory(), "openwrt.engine_version");
  if (const auto kept = read_owned_file(memo, 4 * kKiB); kept && kept->starts_with(*identity))
    return kept->substr(identity->size());
  std::string version = engines.engine_version(binary);
  // A version that the executable did not tell is no answer to keep.
  if (version != kUnknownEngineVersion)
    std::ignore = write_file_atomically(memo, *identity + version);
  return version;
}

/// That of the engine that this process started, as the daemon answers on its socket, or else
/// what the daemon keeps for other processes.
std::optional<NodesInEngine> nodes_in_engine(NimboCore& core) {
  const EngineControl& engines = core.engine_control();
  if (engines.session().binary_path) return engines.nodes_in_engine();
  return stored_nodes_in_engine();
}

}  // namespace

StatusPoll::Stored StatusPoll::load_stored(const std::string& data_dir) {
  OwConfig config = load_ow_config(data_dir);
  const size_t node_count = cached_node_count(config);
  config.nodes_json.reset();
  config.node_delays.reset();
  return {std::move(config), node_count};
}

Json StatusPoll::cmd_status(NimboCore& core, std::stop_token stop) {
  const auto [config, node_count] =
      stored_.get(ow_config_path(core.data_dir()), [&] { return load_stored(core.data_dir()); });
  const bool running = local_port_open(config.api_port);
  const auto settings = core.settings().snapshot();
  const Json websites = list_websites(*settings);
  const std::optional<NodesInEngine> held = running ? nodes_in_engine(core) : std::nullopt;

  return ok_envelope({
      {"running", running},
      {"connected", running && config.runtime_node && firewall_table_exists()},
      {"logged_in", config.session_json.has_value()},
      {"node", config.selected_node},
      {"runtime_node", running ? node_in_use(core, config, stop) : std::nullopt},
      {"mode", config.mode},
      {"run_mode", config.run_mode},
      {"lan_enabled", config.lan_enabled},
      {"ipv6_enabled", config.ipv6_enabled},
      {"node_count", node_count},
      {"nodes_running", held ? std::optional(held->running) : std::nullopt},
      {"nodes_pending", held ? held->pending.size() : 0},
      {"last_subscribe", config.last_subscribe},
      {"website", websites.empty() ? "" : text_at(websites.front(), "url")},
      {"websites", websites},
      {"app_name", kAppDisplayName},
      {"app_version", kAppVersion},
      {"engine_version", engine_version(core, config)},
      {"arch", build_processor().name},
      {"delay_test",
       {{"enabled", settings->delay_test.enabled},
        {"single_node_enabled", settings->delay_test.single_node_enabled}}},
      {"user_subscription", {{"enabled", settings->user_subscription.enabled}}},
      {"i18n",
       {{"enabled", settings->i18n.enabled}, {"available", settings->i18n.supported_locales}}},
  });
}

Json run_status(const Invocation& call) {
  return with_core(call, [](NimboCore& core) {
    load_app_config(core);
    return StatusPoll().cmd_status(core);
  });
}

}  // namespace nimbo
