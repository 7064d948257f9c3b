#include "config/config_gen_error.h"

namespace nimbo {

std::string ConfigGenError::to_string() const {
  if (kind == Kind::Generation) return "Generation error: " + message;
  return (kind == Kind::Validation ? "Validation error: " : "Serialization error: ") + message;
}

}  // namespace nimbo
