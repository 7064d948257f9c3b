#include "openwrt/router/dnsmasq.h"

#include "base/atomic_file.h"
#include "base/files.h"
#include "base/json_record.h"
#include "log/log.h"
#include "openwrt/router/system_tool.h"
#include "openwrt/router/uci.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"nimbo_openwrt::dnsmasq"};

// Not in the data directory: there is one dnsmasq, and any call must be able to give it back.
constexpr char kBackupPath[] = "/etc/openwrt/dnsmasq.bak.json";

/// What the first apply found. Nothing stands for an option that was not set.
struct DnsmasqBackup {
  std::optional<std::string> noresolv;
  std::optional<std::string> localuse;
  std::optional<std::string> cachesize;
  std::optional<std::string> filter_aaaa;
  std::vector<std::string> servers;
};

struct Option {
  const char* name;
  const char* our_value;
  std::optional<std::string> DnsmasqBackup::*saved;
};

constexpr Option kOptions[] = {
    {"noresolv", "1", &DnsmasqBackup::noresolv},
    {"localuse", "1", &DnsmasqBackup::localuse},
    {"cachesize", "0", &DnsmasqBackup::cachesize},
    {"filter_aaaa", "0", &DnsmasqBackup::filter_aaaa},
};

std::string key(std::string_view option) { return fmt::format("dhcp.@dnsmasq[0].{}", option); }

std::string assignment(std::string_view option, std::string_view value) {
  return fmt::format("{}={}", key(option), value);
}

TextResult<void> add_server(std::string_view server) {
  return uci_run({"uci", "add_list", assignment("server", server)});
}

TextResult<void> commit_and_restart() {
  TRY(uci_run({"uci", "commit", "dhcp"}));
  return uci_run({"/etc/init.d/dnsmasq", "restart"}, kInitScriptTimeout);
}

TextResult<DnsmasqBackup> read_current_settings() {
  DnsmasqBackup backup;
  for (const Option& option : kOptions) backup.*option.saved = TRY(uci_get(key(option.name)));
  backup.servers = TRY(uci_get_list(key("server")));
  return backup;
}

TextResult<void> write_backup(const DnsmasqBackup& backup) {
  OrderedJson json;
  for (const Option& option : kOptions) json[option.name] = backup.*option.saved;
  json["servers"] = backup.servers;

  const auto failure = [](IoError cause) {
    return fail(fmt::format("写 backup {} 失败: {}", kBackupPath, cause));
  };
  const auto made = create_directories(std::string(parent_path(kBackupPath)));
  if (!made) return failure(made.error());
  // When another apply has got there first, what we have read may be its changes already.
  const auto written =
      write_file_atomically(kBackupPath, dump_json_pretty(json), {.replace = false});
  if (!written && !path_exists(kBackupPath)) return failure(written.error().cause);
  return {};
}

JsonResult<DnsmasqBackup> parse_backup(std::string_view text) {
  const Json json = TRY(parse_json(text));
  DnsmasqBackup backup;
  RecordReader reader(json);
  for (const Option& option : kOptions) reader.optional(option.name, backup.*option.saved);
  TRY(reader.required("servers", backup.servers).finish());
  return backup;
}

TextResult<DnsmasqBackup> read_backup() {
  const auto text = read_file(kBackupPath, kMiB);
  if (!text) return fail(fmt::format("读 backup {} 失败: {}", kBackupPath, text.error()));
  return map_error(parse_backup(*text), [](const JsonError& error) {
    return fmt::format("backup {} 解析失败: {}", kBackupPath, error);
  });
}

/// False when the option may still hold our value.
bool restore_option(const Option& option, const std::optional<std::string>& saved) {
  const auto current = uci_get(key(option.name));
  if (!current) return false;
  if (*current != option.our_value) {
    LOG_INFO(kLog, "dnsmasq revert: 该键已被改动，保留现值不还原 key={}", key(option.name));
    return true;
  }
  return saved ? uci_run_noncritical({"uci", "set", assignment(option.name, *saved)})
               : uci_run_noncritical({"uci", "-q", "delete", key(option.name)});
}

/// Restores all that it can, and returns the number of steps that failed.
int restore(const DnsmasqBackup& backup) {
  int failed = 0;
  if (!uci_delete(key("server"))) ++failed;
  for (const std::string& server : backup.servers) {
    if (!add_server(server)) ++failed;
  }
  for (const Option& option : kOptions) {
    if (!restore_option(option, backup.*option.saved)) ++failed;
  }
  return failed;
}

}  // namespace

TextResult<void> dnsmasq_apply(const FirewallParams& params) {
  if (!params.lan_enabled) return dnsmasq_revert();
  LOG_INFO(kLog, "dnsmasq apply: 重定向上游到本地引擎 dns_port={}", params.dns_port);

  if (!path_exists(kBackupPath)) {
    const DnsmasqBackup backup = TRY(read_current_settings());
    TRY(write_backup(backup));
  }
  for (const Option& option : kOptions) {
    TRY(uci_run({"uci", "set", assignment(option.name, option.our_value)}));
  }
  std::ignore = uci_delete(key("server"));
  TRY(add_server(fmt::format("127.0.0.1#{}", params.dns_port)));
  TRY(commit_and_restart());

  LOG_INFO(kLog, "dnsmasq 上游已重定向 dns_port={} backup={}", params.dns_port, kBackupPath);
  return {};
}

TextResult<void> dnsmasq_revert() {
  LOG_INFO(kLog, "dnsmasq revert: 还原原上游配置");
  if (!path_exists(kBackupPath)) {
    LOG_INFO(kLog, "dnsmasq 无备份，跳过 revert backup={}", kBackupPath);
    return {};
  }

  const DnsmasqBackup backup = TRY(read_backup());
  const int failed = restore(backup);
  TRY(commit_and_restart());
  if (failed > 0) {
    LOG_WARN(kLog, "dnsmasq 上游还原不完整，保留备份供重试 failed={} backup={}", failed,
             kBackupPath);
    return {};
  }

  std::ignore = remove_file(kBackupPath);
  LOG_INFO(kLog, "dnsmasq 已还原原上游配置");
  return {};
}

}  // namespace nimbo
