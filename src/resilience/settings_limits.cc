#include "resilience/settings_limits.h"

#include <fmt/format.h>

namespace nimbo {

JsonResult<Json> parse_settings_json(std::string_view text) {
  if (text.size() > kMaxSettingsBytes) {
    return fail(
        JsonError{.kind = JsonError::Kind::Limit,
                  .message = fmt::format("document over {} KiB", kMaxSettingsBytes / kKiB)});
  }
  return parse_json(text, kSettingsJsonLimits);
}

}  // namespace nimbo
