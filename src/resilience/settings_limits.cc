#include "resilience/settings_limits.h"

namespace nimbo {

JsonResult<Json> parse_settings_json(std::string_view text) {
  return parse_json(text, kSettingsJsonLimits);
}

}  // namespace nimbo
