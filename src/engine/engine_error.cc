#include "engine/engine_error.h"

namespace nimbo {

std::string EngineError::to_string() const {
  switch (kind) {
    case Kind::NotRunning:
      return "Engine not running";
    case Kind::AlreadyRunning:
      return "Engine already running";
    case Kind::StartFailed:
      return "Failed to start engine: " + detail;
    case Kind::UserCancelled:
      return "User cancelled authorization";
    case Kind::StopFailed:
      return "Failed to stop engine: " + detail;
    case Kind::ConfigError:
      return "Config error: " + detail;
    case Kind::BinaryNotFound:
      return "Binary not found: " + detail;
    case Kind::ProcessExited:
      return "Process exited with code: " + std::to_string(exit_code);
    case Kind::CommError:
      return "Communication error: " + detail;
    case Kind::SwitchFailed:
      return "Engine switch failed: " + detail;
    case Kind::IoError:
      return "IO error: " + detail;
    case Kind::Timeout:
      return "Timeout: " + detail;
  }
  std::unreachable();
}

}  // namespace nimbo
