#include "subscription/error.h"

#include <utility>

namespace nimbo {

std::string SubscriptionError::to_string() const {
  switch (kind) {
    case Kind::Parse:
      return "Parse error: " + detail;
    case Kind::InvalidFormat:
      return "Invalid format: " + detail;
    case Kind::Decode:
      return "Decode error: " + detail;
    case Kind::Network:
    case Kind::Timeout:
      return "Network error: " + detail;
  }
  std::unreachable();
}

}  // namespace nimbo
