#pragma once

// The one JSON value with which every command answers. The web interface translates `error_code`;
// nothing here composes a sentence for the user.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace nimbo {

/// {"data": data, "ok": true}
Json ok_envelope(Json data);

/// {"error", "error_code", "error_params", "ok": false}, and "error_raw" when there is a raw text.
Json error_envelope(std::string_view key, std::vector<std::string> params = {},
                    std::optional<std::string> raw = std::nullopt);
Json core_error_envelope(const CoreError& error);

/// {"error": text, "ok": false}, for a failure that has no key.
Json error_value(std::string_view text);

// These also log the failure of the operation `op`.

Json log_core_error_envelope(std::string_view op, const CoreError& error);
Json log_params_error_envelope(std::string_view op, std::string_view key,
                               std::vector<std::string> params);
/// The cause goes only to the log.
Json log_failure_envelope(std::string_view op, std::string_view key, std::string_view cause);

void print_json_line(const Json& value);

}  // namespace nimbo
