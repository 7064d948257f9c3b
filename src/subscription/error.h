#pragma once

#include <cstdint>
#include <string>

namespace nimbo {

/// Why a subscription gave no node list. Holds no address and no credential.
struct SubscriptionError {
  enum class Kind : uint8_t {
    Parse,          ///< A document of a known format is broken.
    InvalidFormat,  ///< Empty, a web page, or in none of the formats.
    Decode,         ///< The body is over a cap.
    Network,        ///< No answer, or a status other than 2xx.
    Timeout,        ///< The request's whole time is used up. Reads as a network error.
  };

  Kind kind = Kind::Parse;
  std::string detail;
  /// An answer came and its body did not arrive whole.
  bool broke_off = false;

  /// "Parse error: …", "Invalid format: …", "Decode error: …" or "Network error: …".
  std::string to_string() const;
};

}  // namespace nimbo
