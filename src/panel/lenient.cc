#include "panel/lenient.h"

#include <re2/re2.h>

#include <cmath>
#include <limits>

#include "base/clock.h"
#include "base/json.h"
#include "base/text.h"

namespace nimbo {
namespace {

constexpr int64_t kLastEpochInSeconds = 1'000'000'000'000;

template <std::integral T>
T saturate(double number) {
  using Limits = std::numeric_limits<T>;
  if (std::isnan(number)) return 0;
  // As a double the maximum rounds up to the first value that is out of range.
  if (number >= static_cast<double>(Limits::max())) return Limits::max();
  if (number <= static_cast<double>(Limits::min())) return Limits::min();
  return static_cast<T>(number);
}

}  // namespace

int64_t saturate_to_int64(double number) { return saturate<int64_t>(number); }

uint64_t saturate_to_uint64(double number) { return saturate<uint64_t>(number); }

std::optional<double> value_as_double_lenient(const Json& value) {
  const auto text = as_text(value);
  return text ? parse_double(trim(*text)) : as_double(value);
}

std::optional<uint64_t> value_as_u64_lenient(const Json& value) {
  if (!value.is_string()) return as_integer<uint64_t>(value);
  const auto number = value_as_double_lenient(value);
  if (number && *number >= 0) return saturate_to_uint64(*number);
  return std::nullopt;
}

int64_t lenient_i64(const Json& value) {
  const auto text = as_text(value);
  return (text ? parse_integer<int64_t>(*text) : as_integer<int64_t>(value)).value_or(0);
}

uint32_t value_as_count(const Json& value) {
  return static_cast<uint32_t>(as_integer<uint64_t>(value).value_or(0));
}

bool value_truthy(const Json& value, bool fallback) {
  if (const auto number = as_integer<int64_t>(value)) return *number != 0;
  if (const auto text = as_text(value)) {
    if (*text == "1" || equals_ignore_ascii_case(*text, "true")) return true;
    if (*text == "0" || equals_ignore_ascii_case(*text, "false")) return false;
  }
  return as_bool(value).value_or(fallback);
}

std::optional<int64_t> sspanel_time_seconds(const Json& value) {
  if (const auto seconds = as_integer<int64_t>(value); seconds.value_or(0) != 0) return seconds;

  static const RE2 kDateTime(R"((\d{4})-(\d\d?)-(\d\d?) (\d\d?):(\d\d?):(\d\d?))");
  CivilTime time;
  const bool matches =
      RE2::FullMatch(trim(as_text(value).value_or("")), kDateTime, &time.year, &time.month,
                     &time.day, &time.hour, &time.minute, &time.second);
  if (!matches || !is_valid(time)) return std::nullopt;
  return to_unix_seconds(time, kChinaOffset);
}

std::optional<int64_t> normalize_epoch_seconds(const Json& value) {
  const auto number = as_double(value);
  if (!number) return std::nullopt;
  const int64_t epoch = as_integer<int64_t>(value).value_or(saturate_to_int64(*number));
  return epoch > kLastEpochInSeconds ? epoch / 1000 : epoch;
}

std::optional<int64_t> if_calendar_time(std::optional<int64_t> unix_seconds) {
  // A time outside those years is clamped on the way, and comes back as another.
  if (unix_seconds && to_unix_seconds(to_civil_time(*unix_seconds)) == *unix_seconds) {
    return unix_seconds;
  }
  return std::nullopt;
}

}  // namespace nimbo
