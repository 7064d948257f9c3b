#include "node/latency.h"

#include <algorithm>

#include "base/format.h"
#include "base/json.h"

namespace nimbo {
namespace {

constexpr uint32_t kMediumFromMs = 50;
constexpr uint32_t kSlowFromMs = 120;

struct ToneRow {
  LatencyTone tone;
  std::string_view name;
  std::string_view legend;
  std::string_view color_dark;
  std::string_view color_light;
};

/// In the order of LatencyTone.
constexpr ToneRow kTones[] = {
    {LatencyTone::Unmeasured, "unmeasured", "--", "#9CA3AF", "#6B7280"},
    {LatencyTone::Testing, "testing", "···", "#60A5FA", "#1D4ED8"},
    {LatencyTone::Timeout, "timeout", "timeout", "#F87171", "#B91C1C"},
    {LatencyTone::Fast, "fast", "< 50 ms", "#4ADE80", "#15803D"},
    {LatencyTone::Medium, "medium", "50–119 ms", "#FACC15", "#A16207"},
    {LatencyTone::Slow, "slow", "≥ 120 ms", "#FB923C", "#C2410C"},
};

const ToneRow& row_of(LatencyTone tone) { return kTones[std::to_underlying(tone)]; }

}  // namespace

std::string_view latency_tone_name(LatencyTone tone) { return row_of(tone).name; }

LatencyDisplay latency_display_for_ms(uint32_t ms) {
  const LatencyTone tone = ms < kMediumFromMs ? LatencyTone::Fast
                           : ms < kSlowFromMs ? LatencyTone::Medium
                                              : LatencyTone::Slow;
  return latency_display_with_text(tone, fmt::format("{} ms", ms));
}

LatencyDisplay latency_display_with_text(LatencyTone tone, std::string text) {
  return {tone, std::move(text), row_of(tone).color_dark, row_of(tone).color_light};
}

LatencyDisplay latency_display_for_delay(std::optional<uint32_t> delay) {
  if (!delay) return latency_display_with_text(LatencyTone::Timeout, "timeout");
  if (delay == kDelayPending) return latency_display_with_text(LatencyTone::Testing, "···");
  return latency_display_for_ms(*delay);
}

Json serialize_latency_display(const LatencyDisplay& display) {
  return {{"tone", latency_tone_name(display.tone)},
          {"text", display.text},
          {"colorDark", display.color_dark},
          {"colorLight", display.color_light}};
}

Json latency_legend_json() {
  Json legend = Json::array();
  for (const ToneRow& row : kTones) {
    legend.push_back(
        serialize_latency_display(latency_display_with_text(row.tone, std::string(row.legend))));
  }
  return legend;
}

uint32_t apply_delay_reduction(uint32_t ms, uint32_t percent) {
  if (ms == kDelayPending || percent == 0) return ms;
  const uint64_t cut = (uint64_t{ms} * std::min<uint32_t>(percent, 100) + 50) / 100;
  return ms > cut ? static_cast<uint32_t>(ms - cut) : 1;
}

}  // namespace nimbo
