#include "openwrt/commands/config_keys.h"

#include <algorithm>
#include <array>

#include "base/json.h"
#include "base/text.h"
#include "log/log.h"
#include "openwrt/commands/dns_document.h"
#include "openwrt/commands/invocation.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"nimbo_openwrt::commands"};

constexpr TextPair kRunModeSpellings[] = {
    {"tun", "tun"},
    {"fake-ip-tun", "tun"},
    {"redir-host-tun", "tun"},
    {"redir-host", "redir-host"},
    {"fake-ip", "fake-ip"},
    {"fake-ip-mix", "fake-ip-mix"},
    {"redir-host-mix", "fake-ip-mix"},
};

template <auto field>
Json read_field(const OwConfig& config) {
  return config.*field;
}

template <auto field>
void restore_field(OwConfig& config, const OwConfig& earlier) {
  config.*field = earlier.*field;
}

template <auto field>
ConfigResult<void> write_switch(OwConfig& config, std::string_view value) {
  config.*field = parse_switch(value);
  return {};
}

template <auto field>
ConfigResult<void> write_port(OwConfig& config, std::string_view value) {
  config.*field = TRY(parse_port(value));
  return {};
}

ConfigResult<void> write_run_mode(OwConfig& config, std::string_view value) {
  const auto* row = std::ranges::find(kRunModeSpellings, to_lower(trim(value)), &TextPair::first);
  if (row == std::end(kRunModeSpellings)) return fail(fmt::format("invalid run_mode: {}", value));
  config.run_mode = row->second;
  return {};
}

Json read_tun(const OwConfig& config) {
  return config.run_mode == "tun" || config.run_mode == "fake-ip-mix";
}

ConfigResult<void> write_tun(OwConfig& config, std::string_view value) {
  config.run_mode = parse_switch(value) ? "tun" : "redir-host";
  return {};
}

ConfigResult<void> write_mode(OwConfig& config, std::string_view value) {
  std::string mode = to_lower(value);
  if (!is_proxy_mode_word(mode)) return fail(fmt::format("invalid mode: {}", value));
  config.mode = std::move(mode);
  return {};
}

ConfigResult<void> write_node(OwConfig& config, std::string_view value) {
  config.selected_node = value.empty() ? std::nullopt : std::optional<std::string>(value);
  return {};
}

Json read_dns(const OwConfig& config) { return config.dns_config_json.value_or(""); }

ConfigResult<void> write_dns(OwConfig& config, std::string_view value) {
  value = trim(value);
  if (value.empty() || value == "off") {
    LOG_INFO(kLog, "[config] 清除自定义 DNS，回落 OSS 下发 had_custom={}",
             config.dns_config_json.has_value());
    config.dns_config_json.reset();
    return {};
  }
  const auto document = parse_json(value);
  if (!document) {
    LOG_WARN(kLog, "[config] 自定义 DNS 不是合法 JSON，拒绝写入 error={} len={}", document.error(),
             value.size());
    return fail(fmt::format("invalid dns_config: {}", document.error()));
  }
  if (const auto checked = validate_dns_document(*document); !checked) {
    LOG_WARN(kLog, "[config] 自定义 DNS 地址非法，拒绝写入 len={}", value.size());
    return fail(checked.error());
  }
  LOG_INFO(kLog,
           "[config] 写入自定义 DNS（覆盖 OSS 下发） len={} enabled={} servers={} "
           "proxy_server_nameservers={} mode={}",
           value.size(), as_bool(member(*document, "enabled")).value_or(false),
           elements(member(*document, "servers")).size(),
           elements(member(*document, "proxy_server_nameservers")).size(),
           text_at(*document, "mode"));
  config.dns_config_json = value;
  return {};
}

template <auto field>
constexpr ConfigKey engine_key(std::string_view name, std::string_view alias,
                               decltype(ConfigKey::write) write,
                               decltype(ConfigKey::read) read = read_field<field>) {
  return {name, alias, true, false, read, write, restore_field<field>};
}

template <auto field>
constexpr ConfigKey switch_key(std::string_view name, std::string_view alias) {
  return engine_key<field>(name, alias, write_switch<field>);
}

template <auto field>
constexpr ConfigKey port_key(std::string_view name, std::string_view alias = {}) {
  return engine_key<field>(name, alias, write_port<field>);
}

constexpr ConfigKey kKeys[] = {
    engine_key<&OwConfig::run_mode>("run_mode", {}, write_run_mode),
    engine_key<&OwConfig::run_mode>("tun", "tun_enabled", write_tun, read_tun),
    switch_key<&OwConfig::lan_enabled>("lan", "lan_enabled"),
    switch_key<&OwConfig::ipv6_enabled>("ipv6", "ipv6_enabled"),
    port_key<&OwConfig::redir_port>("redir_port"),
    port_key<&OwConfig::api_port>("api_port"),
    port_key<&OwConfig::mixed_port>("mixed_port", "port"),
    port_key<&OwConfig::dns_port>("dns_port"),
    {.name = "mode",
     .alias = {},
     .needs_restart = false,
     .nullable = false,
     .read = read_field<&OwConfig::mode>,
     .write = write_mode,
     .restore = restore_field<&OwConfig::mode>},
    {.name = "selected_node",
     .alias = "node",
     .needs_restart = false,
     .nullable = true,
     .read = read_field<&OwConfig::selected_node>,
     .write = write_node,
     .restore = restore_field<&OwConfig::selected_node>},
    {.name = "dns_config",
     .alias = "dns_config_json",
     .needs_restart = true,
     .nullable = true,
     .read = read_dns,
     .write = write_dns,
     .restore = restore_field<&OwConfig::dns_config_json>},
};

}  // namespace

const ConfigKey* config_key_from_name(std::string_view name) {
  if (name.empty()) return nullptr;
  const auto* key = std::ranges::find_if(
      kKeys, [&](const ConfigKey& row) { return row.name == name || row.alias == name; });
  return key == std::end(kKeys) ? nullptr : key;
}

ConfigResult<void> check_port_conflicts(const OwConfig& config) {
  const std::array<std::pair<const char*, uint16_t>, 5> ports{{
      {"redir_port", config.redir_port},
      {"tproxy_port", config.tproxy_port},
      {"mixed_port", config.mixed_port},
      {"dns_port", config.dns_port},
      {"api_port", config.api_port},
  }};
  for (auto a = ports.begin(); a != ports.end(); ++a) {
    for (auto b = a + 1; b != ports.end(); ++b) {
      if (a->second != b->second) continue;
      return fail(core_error_with_params("luci_port_conflict",
                                         {a->first, b->first, std::to_string(a->second)}));
    }
  }
  return {};
}

std::string mode_label_key(std::string_view mode) {
  return fmt::format("ui_mode_{}", is_proxy_mode_word(mode) ? mode : "rule");
}

bool is_proxy_mode_word(std::string_view mode) {
  return mode == "rule" || mode == "global" || mode == "direct";
}

TextResult<uint16_t> parse_port(std::string_view text) {
  const std::string_view digits = strip_prefix(trim(text), "+").value_or(trim(text));
  const std::optional<uint16_t> port = parse_digits<uint16_t>(digits);
  if (!port || digits.size() > 5) return fail(fmt::format("invalid port: {}", text));
  if (*port == 0) return fail("port must be > 0");
  return *port;
}

}  // namespace nimbo
