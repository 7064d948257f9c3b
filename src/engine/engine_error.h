#pragma once

#include <string>
#include <utility>

#include "base/result.h"

namespace nimbo {

/// Why an operation on the engine failed.
struct EngineError {
  enum class Kind {
    NotRunning,  ///< Also when its controller refuses the connection or does not answer in time.
    AlreadyRunning,
    StartFailed,
    UserCancelled,
    StopFailed,
    ConfigError,
    BinaryNotFound,
    ProcessExited,
    CommError,
    SwitchFailed,
    IoError,
    Timeout,
  };

  Kind kind = Kind::NotRunning;
  std::string detail;  ///< The path for `BinaryNotFound`.
  int exit_code = 0;   ///< Only for `ProcessExited`.

  /// "Engine not running", "Failed to start engine: {detail}" and so on.
  std::string to_string() const;

  bool operator==(const EngineError&) const = default;
};

template <typename T>
using EngineResult = Result<T, EngineError>;

/// `return fail_engine(EngineError::Kind::CommError, "...");`
[[nodiscard]] inline std::unexpected<EngineError> fail_engine(EngineError::Kind kind,
                                                              std::string detail = {}) {
  return fail(EngineError{kind, std::move(detail)});
}

}  // namespace nimbo
