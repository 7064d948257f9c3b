#include "openwrt/commands/config.h"

#include <algorithm>

#include "base/overloaded.h"
#include "log/log.h"
#include "openwrt/commands/config_keys.h"
#include "openwrt/commands/envelope.h"
#include "openwrt/commands/process_setup.h"
#include "openwrt/router/daemon_control.h"
#include "openwrt/router/event_log.h"
#include "openwrt/router/firewall.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"nimbo_openwrt::commands"};
constexpr std::string_view kAll = "all";
constexpr Seconds kRollbackBudget = 12s;

/// A write that has been stored, with what it takes to undo it.
struct Change {
  OwConfig before;
  std::vector<const ConfigKey*> keys;

  bool needs_restart() const { return std::ranges::any_of(keys, &ConfigKey::needs_restart); }
};

std::string unknown_key_text(std::string_view name) {
  return fmt::format("unknown config key: {}", name);
}

Json read_settings(const OwConfig& config, const std::string& name) {
  if (name != kAll) {
    const ConfigKey* key = config_key_from_name(name);
    if (!key) return error_value(unknown_key_text(name));
    return ok_envelope({{"key", name}, {"value", key->read(config)}});
  }
  Json all = {{"logged_in", config.session_json.has_value()}};
  for (const char* each : {"api_port", "dns_config", "dns_port", "ipv6_enabled", "lan_enabled",
                           "mixed_port", "mode", "redir_port", "run_mode", "selected_node"}) {
    all[each] = config_key_from_name(each)->read(config);
  }
  return ok_envelope(std::move(all));
}

ConfigResult<const ConfigKey*> apply_config_value(OwConfig& config, std::string_view name,
                                                  const Json& value) {
  const ConfigKey* key = config_key_from_name(name);
  if (!key) return fail(unknown_key_text(name));
  if (value.is_null() && key->nullable) {
    TRY(key->write(config, ""));
  } else {
    TRY(key->write(config, value.is_string() ? value.get<std::string>() : dump_json(value)));
  }
  return key;
}

Json refuse(std::string_view reason, std::string_view name, const ConfigEntryError& error) {
  LOG_WARN(kLog, "[config] {}，整批未写入 key={} error={}", reason, name,
           std::visit([](const auto& cause) { return fmt::format("{}", cause); }, error));
  return std::visit(
      Overloaded{[](const std::string& text) { return error_value(text); },
                 [](const CoreError& keyed) { return error_envelope(keyed.code, keyed.params); }},
      error);
}

/// The error is the command's answer.
Result<Change, Json> store(const std::string& data_dir, std::string_view name,
                           const Json& entries) {
  const auto save_failure = [](std::string_view cause) {
    return fail(log_failure_envelope("config", "luci_save_failed", cause));
  };
  const auto lock = lock_config(data_dir);
  if (!lock) return save_failure(lock.error());

  OwConfig config = load_ow_config(data_dir);
  Change change{.before = config, .keys = {}};
  for (const auto& [entry, value] : members(entries)) {
    const auto key = apply_config_value(config, entry, value);
    if (!key) return fail(refuse("值非法", name, key.error()));
    change.keys.push_back(*key);
  }
  if (const auto distinct = check_port_conflicts(config); !distinct) {
    return fail(refuse("端口去重校验未过", name, distinct.error()));
  }
  if (const auto saved = save_ow_config(data_dir, config); !saved) {
    return save_failure(saved.error());
  }
  return change;
}

Json roll_back(const std::string& data_dir, const Change& change, const std::string& cause) {
  const auto restored = update_ow_config(data_dir, [&](OwConfig& config) {
    for (const ConfigKey* key : change.keys) key->restore(config, change.before);
  });
  if (!restored) {
    return log_params_error_envelope("config", "luci_config_rollback_failed",
                                     {cause, restored.error()});
  }
  if (const auto restarted = restart_daemon(data_dir, kRollbackBudget); !restarted) {
    return log_params_error_envelope("config", "luci_config_rollback_restart_failed",
                                     {cause, restarted.error()});
  }
  return error_envelope("luci_config_rejected_rolled_back", {cause});
}

std::string run_mode_label_key(std::string_view run_mode) {
  if (run_mode == "redir-host") return "ui_rm_redir_host";
  if (run_mode == "tun") return "ui_rm_tun";
  return run_mode == "fake-ip-mix" ? "ui_rm_mix" : "ui_rm_fake_ip";
}

void announce(const std::string& data_dir, std::string_view name) {
  const OwConfig config = load_ow_config(data_dir);
  if (name == "run_mode" || name == "tun") {
    event_log_info(data_dir, "evt_run_mode_switched", {run_mode_label_key(config.run_mode)});
  } else if (name == "mode") {
    event_log_info(data_dir, "evt_mode_switched", {mode_label_key(config.mode)});
  }
}

Json write_settings(const std::string& data_dir, const std::string& name,
                    const std::string& value) {
  const Json entries = name == kAll ? parse_json(value).value_or(Json()) : Json{{name, value}};
  if (!entries.is_object()) return error_value("batch config value must be a JSON object");

  const auto change = store(data_dir, name, entries);
  if (!change) return change.error();
  LOG_INFO(kLog, "[config] 已落盘 key={} keys={} needs_restart={}", name, entries.size(),
           change->needs_restart());

  const bool reloads = change->needs_restart() && firewall_table_exists();
  if (reloads) {
    if (const auto restarted = restart_daemon_default(data_dir); !restarted) {
      LOG_ERROR(kLog, "[config] 新配置重启失败，回滚旧配置 key={} error={}", name,
                restarted.error());
      return roll_back(data_dir, *change, restarted.error());
    }
  }
  announce(data_dir, name);
  return ok_envelope({{"applied", true}, {"key", name}, {"reloaded", reloads}});
}

}  // namespace

Json run_config(const Invocation& call) {
  return with_core(call, [&](NimboCore&) {
    const auto value = call.optional_text("value");
    return value ? write_settings(call.data_dir, call.text("key"), *value)
                 : read_settings(load_ow_config(call.data_dir), call.text("key"));
  });
}

}  // namespace nimbo
