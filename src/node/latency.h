#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_fwd.h"

namespace nimbo {

/// Stands in for a delay that has no value yet, because its test is still running.
inline constexpr uint32_t kDelayPending = 4294967295;

enum class LatencyTone : uint8_t { Unmeasured, Testing, Timeout, Fast, Medium, Slow };

/// A delay as the web interface shows it.
struct LatencyDisplay {
  LatencyTone tone = LatencyTone::Unmeasured;
  std::string text;
  std::string_view color_dark;   ///< For a dark page.
  std::string_view color_light;  ///< For a light page.
};

/// "unmeasured", "testing", "timeout", "fast", "medium" or "slow".
std::string_view latency_tone_name(LatencyTone tone);

/// "N ms": fast below 50, medium below 120, else slow.
LatencyDisplay latency_display_for_ms(uint32_t ms);
LatencyDisplay latency_display_with_text(LatencyTone tone, std::string text);

/// Of a test's result, which is absent after a failure and may be kDelayPending.
LatencyDisplay latency_display_for_delay(std::optional<uint32_t> delay);

/// An object of "tone", "text", "colorDark" and "colorLight".
Json serialize_latency_display(const LatencyDisplay& display);

/// The six tones in order, each in the form above.
Json latency_legend_json();

/// The delay to show once `percent` of it is taken off: never less than 1, unless nothing is taken
/// off. kDelayPending stays as it is.
uint32_t apply_delay_reduction(uint32_t ms, uint32_t percent);

}  // namespace nimbo
