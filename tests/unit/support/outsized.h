#pragma once

// Documents that cost a reader far more than their size, for tests of its limits.

#include <cstddef>
#include <string>

namespace nimbo {

/// `[{},{},…]`: an array and `objects` empty objects, three bytes each.
inline std::string json_flood(size_t objects) {
  std::string text = "[";
  for (size_t n = 0; n < objects; ++n) text += n == 0 ? "{}" : ",{}";
  return text + "]";
}

/// One object of `members` members.
inline std::string json_wide_object(size_t members) {
  std::string text = "{";
  for (size_t n = 0; n < members; ++n) text += (n == 0 ? "\"" : ",\"") + std::to_string(n) + "\":0";
  return text + "}";
}

/// A text of about `bytes` bytes that builds two values.
inline std::string json_padded(size_t bytes) {
  return "[\"" + std::string(bytes > 4 ? bytes - 4 : 0, 'a') + "\"]";
}

}  // namespace nimbo
