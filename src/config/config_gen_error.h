#pragma once

#include <string>

namespace nimbo {

/// Why no engine configuration could be generated.
struct ConfigGenError {
  enum class Kind { Generation, Validation, Serialization };

  Kind kind = Kind::Generation;
  std::string message;

  /// "Generation error: {message}", and likewise for the other kinds.
  std::string to_string() const;
};

}  // namespace nimbo
