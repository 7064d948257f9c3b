#include "config/warp/warp_config.h"

#include "base/atomic_file.h"
#include "base/files.h"
#include "base/json_record.h"
#include "log/log.h"
#include "storage/cipher.h"
#include "storage/encrypted_store.h"
#include "storage/store_names.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_config::warp"};

struct AccountFile {
  std::string_view logical_name;
  std::string_view plain_name;
  std::string_view label;      ///< In error texts.
  std::string_view operation;  ///< In log lines.
};

constexpr AccountFile kFirst{"warp_cfg", "warp_config.json", "WARP", "save_warp_config"};
constexpr AccountFile kSecond{"warp2_cfg", "warp2_config.json", "WARP2", "save_warp2_config"};

/// Calls `visit(key, field)` for every field, in the order of the stored form.
void for_each_field(auto& config, auto visit) {
  visit("private_key", config.private_key);
  visit("public_key", config.public_key);
  visit("peer_public_key", config.peer_public_key);
  visit("address_v4", config.address_v4);
  visit("address_v6", config.address_v6);
  visit("endpoint", config.endpoint);
  visit("endpoint_port", config.endpoint_port);
  visit("reserved", config.reserved);
  visit("device_id", config.device_id);
  visit("token", config.token);
}

std::string to_json_text(const WarpConfig& config) {
  OrderedJson json;
  for_each_field(config, [&](const char* key, const auto& field) { json[key] = field; });
  return dump_json_pretty(json);
}

/// The record is also accepted as the bare list of its values.
Json with_keys(const Json::array_t& values) {
  Json object = Json::object();
  const WarpConfig fields;
  for_each_field(fields, [&](const char* key, const auto&) {
    if (const size_t index = object.size(); index < values.size()) object[key] = values[index];
  });
  return object.size() == values.size() ? object : Json();
}

JsonResult<WarpConfig> from_json_text(std::string_view text) {
  Json json = TRY(parse_json(text));
  if (json.is_array()) json = with_keys(elements(json));
  WarpConfig config;
  RecordReader reader(json);
  for_each_field(config, [&](const char* key, auto& field) { reader.required(key, field); });
  TRY(reader.finish());
  return config;
}

std::string locate(const std::string& data_dir, const AccountFile& file) {
  const std::string dir = resolve_data_dir(data_dir);
  migrate_to_opaque_name(dir, file.plain_name, file.logical_name);
  return opaque_file_path(dir, file.logical_name);
}

/// Gives the size of the file.
TextResult<size_t> save(const AccountFile& file, const std::string& path,
                        const WarpConfig& config) {
  const auto encrypted = encrypt_for_storage(to_json_text(config));
  if (!encrypted) {
    LOG_ERROR(kLog, "[WARP] {} 加密失败 device_id={} err={}", file.operation, config.device_id,
              encrypted.error());
    return fail(fmt::format("加密 {} 配置失败: {}", file.label, encrypted.error()));
  }
  if (is_regular_file(path) && !load_encrypted_json(path)) (void)move_store_aside(path);
  if (const auto written = write_file_atomically(path, *encrypted); !written) {
    LOG_ERROR(kLog, "[WARP] {} 写文件失败 path={} bytes={} err={}", file.operation, path,
              encrypted->size(), written.error());
    return fail(fmt::format("保存 {} 配置失败: {}", file.label, written.error()));
  }
  return encrypted->size();
}

}  // namespace

TextResult<void> save_warp_config(const std::string& data_dir, const WarpConfig& config) {
  LOG_INFO(kLog, "[WARP] save_warp_config 入口 data_dir={} device_id={}", data_dir,
           config.device_id);
  const std::string path = locate(data_dir, kFirst);
  const size_t size = TRY(save(kFirst, path, config));
  LOG_INFO(kLog, "[WARP] 配置已保存 data_dir={} path={} file_size={}", data_dir, path, size);
  return {};
}

TextResult<void> save_warp2_config(const std::string& data_dir, const WarpConfig& config) {
  const std::string path = locate(data_dir, kSecond);
  const size_t size = TRY(save(kSecond, path, config));
  LOG_INFO(kLog, "[WARP] 第二帐户配置已保存: path={} bytes={}", path, size);
  return {};
}

std::optional<WarpConfig> load_warp2_config(const std::string& data_dir) {
  const std::string path = locate(data_dir, kSecond);
  const auto stored = read_file(path, kMiB);
  if (!stored) {
    if (stored.error().is_missing()) {
      LOG_DEBUG(kLog, "[WARP] load_warp2_config: 文件不存在 path={}", path);
    } else {
      LOG_WARN(kLog, "[WARP] load_warp2_config: 读取失败 path={}: {}", path, stored.error());
    }
    return std::nullopt;
  }
  const std::string text = decrypt_for_storage(*stored);
  const auto config = from_json_text(text);
  if (!config) {
    LOG_WARN(kLog, "[WARP] load_warp2_config: JSON 解析失败 path={} len={} err={}", path,
             text.size(), config.error());
    return std::nullopt;
  }
  return *config;
}

}  // namespace nimbo
