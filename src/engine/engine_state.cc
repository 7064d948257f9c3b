#include "engine/engine_state.h"

#include "base/debug_form.h"

namespace nimbo {
namespace {

template <typename Value>
std::string with_field(std::string_view kind, std::string_view field, const Value& value) {
  return fmt::format("{} {{ {}: {} }}", kind, field, debug_form(value));
}

}  // namespace

std::string EngineFailure::to_string() const {
  switch (kind) {
    case Kind::ProcessDied:
      return with_field("ProcessDied", "exit_code", exit_code);
    case Kind::StartTimeout:
      return "StartTimeout";
    case Kind::BinaryMissing:
      return "BinaryMissing";
    case Kind::WintunMissing:
      return "WintunMissing";
    case Kind::TunConfigWriteFailed:
      return with_field("TunConfigWriteFailed", "detail", detail);
    case Kind::TunStartFailed:
      return with_field("TunStartFailed", "detail", detail);
    case Kind::TunExited:
      return with_field("TunExited", "detail", detail);
    case Kind::StartFailed:
      return with_field("StartFailed", "detail", detail);
    case Kind::StartRetriesExhausted:
      return with_field("StartRetriesExhausted", "attempts", attempts);
    case Kind::Other:
      return with_field("Other", "detail", detail);
  }
  std::unreachable();
}

std::string EngineState::to_string() const {
  switch (phase_) {
    case Idle:
      return "Idle";
    case Starting:
      return "Starting";
    case Running:
      return "Running";
    case Stopping:
      return "Stopping";
    case Error:
      return fmt::format("Error({})", failure_.value_or(EngineFailure{}));
  }
  std::unreachable();
}

}  // namespace nimbo
