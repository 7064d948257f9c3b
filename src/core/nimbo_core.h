#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nimbo {

class Account;
struct AppSettings;
class CoreHttp;
struct EngineContext;
class EngineControl;
class GeoDatabases;
class GroupSelections;
class NodeFaults;
class NodeHealth;
class PanelSettings;
class PreProxy;
class ProxyGroups;
class RemoteRules;
class Settings;
class SpeedTests;
class Subscriptions;
class UiPrefsStore;
class UserRules;

struct LoadedSettings {
  std::shared_ptr<const AppSettings> settings;  ///< Never null.
  bool is_default = false;                      ///< No document was usable.
};

/// Owns the components, and runs the few operations that span several. Thread-safe, as each
/// component is.
///
/// A component never sees the core. It is handed references to the components declared before it,
/// and callbacks to reach those after it. Include the header of each component that you use.
class NimboCore {
 public:
  /// Starts no thread and opens no socket: every poll of the web interface creates a core.
  explicit NimboCore(std::string data_dir);
  ~NimboCore();

  /// As it was given; the components keep their files in `resolve_data_dir` of it.
  const std::string& data_dir() const { return data_dir_; }

  Settings& settings() { return *settings_; }
  UiPrefsStore& ui_prefs() { return *ui_prefs_; }
  EngineContext& engine_context() { return *engine_context_; }
  PreProxy& pre_proxy() { return *pre_proxy_; }
  CoreHttp& http() { return *http_; }
  RemoteRules& remote_rules() { return *remote_rules_; }
  Account& account() { return *account_; }
  GroupSelections& group_selections() { return *group_selections_; }
  NodeFaults& node_faults() { return *node_faults_; }
  EngineControl& engine_control() { return *engine_control_; }
  Subscriptions& subscriptions() { return *subscriptions_; }
  ProxyGroups& proxy_groups() { return *proxy_groups_; }
  SpeedTests& speed_tests() { return *speed_tests_; }
  NodeHealth& node_health() { return *node_health_; }
  UserRules& user_rules() { return *user_rules_; }
  GeoDatabases& geo_databases() { return *geo_databases_; }

  /// Puts the first usable one in force: the document at `oss_url` (which may be blank), the
  /// document `built_in` (enciphered or plain), the defaults. May block on the network even without
  /// `oss_url`, to fetch sub-configurations and to choose an API endpoint.
  LoadedSettings load_app_settings(std::string_view oss_url, std::string_view built_in);

  /// Forgets what was cached about a panel that the operator has left, its rate table included.
  void clear_panel_scoped_caches_with_rates();

  /// Forgets all that belongs to the account, so that the next one starts clean, and returns the
  /// number of cache files removed. The stored session and a running engine are the caller's.
  unsigned logout_account();

 private:
  /// Hands each component its share of the settings that have just come into force.
  void spread_settings(const AppSettings& settings);

  const std::string data_dir_;

  // Built in this order, and torn down in reverse.
  const std::unique_ptr<Settings> settings_;
  const std::unique_ptr<UiPrefsStore> ui_prefs_;
  const std::unique_ptr<EngineContext> engine_context_;
  const std::unique_ptr<PreProxy> pre_proxy_;
  const std::unique_ptr<CoreHttp> http_;
  const std::unique_ptr<RemoteRules> remote_rules_;
  const std::unique_ptr<PanelSettings> panel_settings_;
  const std::unique_ptr<Account> account_;
  const std::unique_ptr<GroupSelections> group_selections_;
  const std::unique_ptr<NodeFaults> node_faults_;
  const std::unique_ptr<EngineControl> engine_control_;
  const std::unique_ptr<Subscriptions> subscriptions_;
  const std::unique_ptr<ProxyGroups> proxy_groups_;
  const std::unique_ptr<SpeedTests> speed_tests_;
  const std::unique_ptr<NodeHealth> node_health_;
  const std::unique_ptr<UserRules> user_rules_;
  const std::unique_ptr<GeoDatabases> geo_databases_;
};

/// A core, after the process's housekeeping: the log, the install id, oversized engine logs. An
/// empty `log_level` means the log's default.
Result<std::unique_ptr<NimboCore>> create_nimbo_core(const std::string& data_dir,
                                                     bool enable_file_logging,
                                                     std::string_view log_level,
                                                     const std::string& log_dir);

}  // namespace nimbo
