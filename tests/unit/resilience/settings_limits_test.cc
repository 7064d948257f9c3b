#include "resilience/settings_limits.h"

#include <gtest/gtest.h>

namespace nimbo {
namespace {

TEST(SettingsLimits, RefuseADocumentThatWouldCrowdTheRouter) {
  const auto flood = [](size_t values) {  // About that many.
    std::string text = "{\"apiSettings\": {\"urls\": []}, \"x\": [";
    for (size_t n = 0; n < values; ++n) text += "{},";
    return text + "{}]}";
  };
  const std::string padded = "{\"x\": \"" + std::string(kMaxSettingsBytes, ' ') + "\"}";
  const std::pair<std::string, bool> cases[] = {
      {flood(kSettingsJsonLimits.max_values - 10), true},
      {flood(kSettingsJsonLimits.max_values + 10), false},
      {padded.substr(0, kMaxSettingsBytes - 2) + "\"}", true},
      {padded, false},
  };
  for (const auto& [text, accepted] : cases) {
    const JsonResult<Json> json = parse_settings_json(text);
    EXPECT_EQ(json.has_value(), accepted) << text.size();
    EXPECT_TRUE(accepted || json.error().kind == JsonError::Kind::Limit) << text.size();
  }
}

}  // namespace
}  // namespace nimbo
