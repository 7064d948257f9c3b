#include "openwrt/commands/envelope.h"

#include <unistd.h>

#include "base/descriptor.h"
#include "base/redact.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"nimbo_openwrt::response"};

}  // namespace

Json ok_envelope(Json data) {
  Json envelope{{"ok", true}};
  envelope["data"] = std::move(data);
  return envelope;
}

Json error_envelope(std::string_view key, std::vector<std::string> params,
                    std::optional<std::string> raw) {
  Json envelope = error_value(raw.value_or(core_error_with_params(key, params).to_string()));
  envelope["error_code"] = key;
  envelope["error_params"] = std::move(params);
  if (raw) envelope["error_raw"] = *raw;
  return envelope;
}

Json core_error_envelope(const CoreError& error) {
  return error_envelope(error.code, error.params, error.detail);
}

Json error_value(std::string_view text) { return {{"error", text}, {"ok", false}}; }

Json log_core_error_envelope(std::string_view op, const CoreError& error) {
  LOG_ERROR(kLog, "[openwrt] 操作失败 op={} error={}", op, redact_text(error.to_string()));
  return core_error_envelope(error);
}

Json log_params_error_envelope(std::string_view op, std::string_view key,
                               std::vector<std::string> params) {
  LOG_ERROR(kLog, "[openwrt] 操作失败 op={} code={} params={}", op, key,
            redact_text(debug_form(params)));
  return error_envelope(key, std::move(params));
}

Json log_failure_envelope(std::string_view op, std::string_view key, std::string_view cause) {
  LOG_ERROR(kLog, "[openwrt] 操作失败 op={} code={} error={}", op, key, redact_text(cause));
  return error_envelope(key);
}

void print_json_line(const Json& value) {
  // When nobody is listening, the command's work is done all the same.
  std::ignore = write_all(STDOUT_FILENO, dump_json(value) + '\n');
}

}  // namespace nimbo
