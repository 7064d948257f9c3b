#include "openwrt/router/ow_config.h"

#include <unistd.h>

#include "base/atomic_file.h"
#include "base/digest.h"
#include "base/files.h"
#include "base/format.h"
#include "base/guarded.h"
#include "base/json_record.h"
#include "base/text.h"
#include "storage/cipher.h"
#include "storage/encrypted_store.h"
#include "storage/store_names.h"

namespace nimbo {
namespace {

/// Calls `visit(key, field)` in the order of the file.
void for_each_field(auto& config, auto visit) {
  visit("session_json", config.session_json);
  visit("run_mode", config.run_mode);
  visit("lan_enabled", config.lan_enabled);
  visit("ipv6_enabled", config.ipv6_enabled);
  visit("selected_node", config.selected_node);
  visit("panel_identity", config.panel_identity);
  visit("redir_port", config.redir_port);
  visit("tproxy_port", config.tproxy_port);
  visit("api_port", config.api_port);
  visit("mixed_port", config.mixed_port);
  visit("dns_port", config.dns_port);
  visit("panel_url", config.panel_url);
  visit("panel_type", config.panel_type);
  visit("nodes_json", config.nodes_json);
  visit("node_delays", config.node_delays);
  visit("sub_urls", config.sub_urls);
  visit("last_subscribe", config.last_subscribe);
  visit("runtime_node", config.runtime_node);
  visit("binary_path", config.binary_path);
  visit("mode", config.mode);
  visit("dns_config_json", config.dns_config_json);
}

JsonResult<OwConfig> ow_config_from_json(std::string_view text) {
  const Json json = TRY(parse_json(text, RepeatedKeys::Refuse));
  OwConfig config;
  RecordReader reader(json);
  for_each_field(config, [&](const char* key, auto& field) { reader.optional(key, field); });
  TRY(reader.finish());
  return config;
}

std::string ow_config_to_json(const OwConfig& config) {
  OrderedJson json;
  for_each_field(config, [&](const char* key, const auto& field) { json[key] = field; });
  return dump_json_pretty(json);
}

// Older versions stored these fields in the clear.
std::string decrypt_or_keep_plain(std::string_view stored) { return decrypt_content(stored); }

void decrypt_field(std::optional<std::string>& field, std::string (*decrypt)(std::string_view)) {
  if (field) field = decrypt(*field);
  if (field == "") field.reset();
}

OwConfig decrypted(OwConfig config) {
  decrypt_field(config.session_json, decrypt_for_storage);
  decrypt_field(config.panel_url, decrypt_or_keep_plain);
  decrypt_field(config.nodes_json, decrypt_or_keep_plain);
  if (config.sub_urls) {
    for (std::string& url : *config.sub_urls) url = decrypt_or_keep_plain(url);
    std::erase(*config.sub_urls, "");
  }
  return config;
}

/// The file as this process last read it.
struct ReadSettings {
  std::string path;
  std::string digest;   ///< Of its text.
  bool parsed = false;  ///< Whether the text was a record, rather than read as the defaults.
  OwConfig stored;      ///< As the text has it, the secrets encrypted.
  OwConfig config;      ///< As it loads.
};
Guarded<ReadSettings> last_read;

TextResult<void> encrypt_config_field(std::string& field, std::string_view what = "config field") {
  TextResult<std::string> encrypted = encrypt_for_storage(field);
  if (!encrypted) return fail(fmt::format("encrypt {} failed: {}", what, encrypted.error()));
  field = *std::move(encrypted);
  return {};
}

using Secret = std::optional<std::string> OwConfig::*;

/// A secret saved as it was read keeps the text that the file had for it, where that was encrypted:
/// a daemon's start saves its runtime state beside thousands of nodes, which a router's processor
/// would otherwise encrypt anew.
TextResult<void> seal(OwConfig& config, Secret secret, const ReadSettings* read,
                      std::string_view what) {
  std::optional<std::string>& field = config.*secret;
  if (!field) return {};
  if (read) {
    const std::optional<std::string>& sealed = read->stored.*secret;
    if (sealed && read->config.*secret == field && sealed != field) {
      field = sealed;
      return {};
    }
  }
  return encrypt_config_field(*field, what);
}

TextResult<OwConfig> encrypted(OwConfig config, const std::string& path) {
  {
    const auto last = last_read.lock();
    const ReadSettings* read = last->path == path ? &*last : nullptr;
    TRY(seal(config, &OwConfig::session_json, read, "session"));
    TRY(seal(config, &OwConfig::nodes_json, read, "config field"));
    TRY(seal(config, &OwConfig::panel_url, read, "config field"));
  }
  if (config.sub_urls) {
    for (std::string& url : *config.sub_urls) TRY(encrypt_config_field(url));
  }
  return config;
}

/// Whether `text` is a record of settings. The text last read is known without parsing it again.
bool is_record(const std::string& path, const std::string& text) {
  if (const auto last = last_read.lock(); last->path == path && last->digest == sha256(text))
    return last->parsed;
  return ow_config_from_json(text).has_value();
}

std::string write_failure(const auto& cause) {
  return fmt::format("write config failed: {}", cause);
}

std::string describe(const WriteError& error) {
  switch (error.step) {
    case WriteError::Step::Chmod:
      return fmt::format("chmod config 0600 failed: {}", error.cause);
    case WriteError::Step::Rename:
      return fmt::format("atomic replace config failed: {}", error.cause);
    default:
      return write_failure(error.cause);
  }
}

}  // namespace

std::string ow_config_path(const std::string& data_dir) {
  return opaque_file_path(data_dir, "config");
}

OwConfig load_ow_config(const std::string& data_dir) {
  const std::string path = ow_config_path(data_dir);
  const std::string text = read_file(path).value_or("");
  // A daemon's start reads the file several times; on a router's processor each parsing and
  // decrypting of thousands of nodes costs a tenth of a second. Its digest costs a hundredth of
  // that, and holds no descriptor that a child could see.
  std::string digest = sha256(text);
  const auto last = last_read.lock();
  if (last->path != path || last->digest != digest) {
    JsonResult<OwConfig> stored = ow_config_from_json(text);
    const bool parsed = stored.has_value();
    OwConfig config = decrypted(stored.value_or(OwConfig{}));
    *last = {path, std::move(digest), parsed, std::move(stored).value_or(OwConfig{}),
             std::move(config)};
  }
  return last->config;
}

TextResult<void> save_ow_config(const std::string& data_dir, const OwConfig& config) {
  const std::string path = ow_config_path(data_dir);
  const std::string text = ow_config_to_json(TRY(encrypted(config, path)));

  const IoResult<std::string> current = read_file(path);
  if (!current && !current.error().is_missing()) return fail(write_failure(current.error()));
  if (current && *current == text) return {};
  if (current && !is_record(path, *current)) {
    if (const auto moved = move_store_aside(path); !moved)
      return fail(write_failure(moved.error()));
  }

  const std::string prefix = path.substr(0, path.rfind('.')) + ".tmp.";
  remove_abandoned_temporaries(prefix);
  const std::string temporary = prefix + fmt::to_string(::getpid());
  return map_error(write_file_atomically(path, text, {.temporary_path = temporary}), describe);
}

TextResult<void> update_ow_config(const std::string& data_dir,
                                  const std::function<void(OwConfig&)>& change) {
  const FileLockGuard lock = TRY(lock_config(data_dir));
  OwConfig config = load_ow_config(data_dir);
  change(config);
  return save_ow_config(data_dir, config);
}

std::vector<Json> cached_nodes_from_config(const OwConfig& config) {
  JsonResult<Json> nodes = config.nodes_json ? parse_json(*config.nodes_json) : Json();
  if (!nodes || !nodes->is_array()) return {};
  return std::move(nodes->get_ref<Json::array_t&>());
}

size_t cached_node_count(const OwConfig& config) {
  return config.nodes_json ? json_array_size(*config.nodes_json).value_or(0) : 0;
}

std::optional<Json> find_cached_node(const OwConfig& config, std::string_view name) {
  for (Json& node : cached_nodes_from_config(config)) {
    if (as_text(member(node, "name")) == name) return std::optional<Json>(std::move(node));
  }
  return std::nullopt;
}

std::vector<NodeDelay> load_node_delays(const OwConfig& config) {
  const Json stored = parse_json(config.node_delays.value_or("")).value_or(nullptr);
  std::vector<NodeDelay> delays;
  for (const Json& entry : elements(stored)) {
    auto& [name, delay] = delays.emplace_back();
    if (elements(entry).size() != 2 || !read_json(entry[0], name) || !read_json(entry[1], delay))
      return {};
  }
  return delays;
}

void set_node_delays(OwConfig& config, std::span<const NodeDelay> delays) {
  config.node_delays = dump_json(node_delays_json(delays));
}

Json node_delays_json(std::span<const NodeDelay> delays) {
  Json entries = Json::array();
  for (const auto& [name, delay] : delays) entries.push_back(Json::array({name, delay}));
  return entries;
}

}  // namespace nimbo
