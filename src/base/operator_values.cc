#include "base/operator_values.h"

#include "base/encoding.h"
#include "base/environment.h"
#include "build_values.h"

namespace nimbo {
namespace {

std::string setting(const char* variable, std::string_view built_in) {
  return get_env(variable).value_or(std::string(built_in));
}

std::string bytes_setting(const char* variable, std::string_view built_in, size_t size) {
  const std::string bytes = hex_decode(setting(variable, built_in)).value_or("");
  return bytes.size() == size ? bytes : "";
}

}  // namespace

std::string operator_config_urls() {
  return setting("NIMBO_CONFIG_URLS", build_values::kConfigUrls);
}

std::string operator_telemetry_dsn() {
  return setting("NIMBO_TELEMETRY_DSN", build_values::kTelemetryDsn);
}

std::string_view operator_builtin_settings() { return build_values::kBuiltinSettings; }

std::string_view operator_package_key() { return build_values::kPackageKey; }

AesKey operator_storage_key() {
  static const std::string key = bytes_setting("NIMBO_STORAGE_KEY", build_values::kStorageKey, 32);
  static const std::string iv =
      bytes_setting("NIMBO_STORAGE_IV", build_values::kStorageIv, kAesBlockSize);
  return {key, iv};
}

}  // namespace nimbo
