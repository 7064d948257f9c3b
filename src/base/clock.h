#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

namespace nimbo {

using namespace std::chrono_literals;

/// Durations are measured on the steady clock: a router's wall clock jumps at boot.
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Seconds = std::chrono::seconds;
using Millis = std::chrono::milliseconds;

/// Whole milliseconds since `start`, for log lines.
int64_t elapsed_ms(Instant start);
/// Rounded up, and never negative.
Millis time_until(Instant deadline);

/// Sleeps, but wakes as soon as a stop is requested. False when it was.
bool sleep_for(Clock::duration duration, std::stop_token stop = {});

/// The wall clock; 0 before the epoch.
uint64_t now_unix_ms();
int64_t now_unix_seconds();

/// The offset at which panels and the event log tell the time, whatever the router's zone.
inline constexpr Seconds kChinaOffset = 8h;

/// A date and a time of day, in no particular zone.
struct CivilTime {
  int year = 1970, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0;

  /// "2026-01-31 23:59:59"
  std::string to_string() const;

  bool operator==(const CivilTime&) const = default;
};

/// Both use 64 bits on every machine. Instants outside the years 1 to 9999 are clamped.
CivilTime to_civil_time(int64_t unix_seconds, Seconds utc_offset = 0s);
int64_t to_unix_seconds(const CivilTime& time, Seconds utc_offset = 0s);

/// False for a day or a time that does not exist.
bool is_valid(const CivilTime& time);

}  // namespace nimbo
