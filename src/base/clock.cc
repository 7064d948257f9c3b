#include "base/clock.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "base/format.h"

namespace nimbo {
namespace {

namespace chrono = std::chrono;

constexpr int64_t kStartOfYear1 = -62'135'596'800;
constexpr int64_t kEndOfYear9999 = 253'402'300'799;

chrono::year_month_day date_of(const CivilTime& time) {
  return chrono::year(time.year) / time.month / time.day;
}

}  // namespace

int64_t elapsed_ms(Instant start) { return chrono::floor<Millis>(Clock::now() - start).count(); }

Millis time_until(Instant deadline) {
  const Instant now = Clock::now();
  return deadline > now ? chrono::ceil<Millis>(deadline - now) : 0ms;
}

bool sleep_for(Clock::duration duration, std::stop_token stop) {
  std::mutex mutex;
  std::unique_lock lock(mutex);
  std::condition_variable_any().wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

uint64_t now_unix_ms() {
  const auto now = chrono::floor<Millis>(chrono::system_clock::now().time_since_epoch());
  return std::max(now, 0ms).count();
}

int64_t now_unix_seconds() { return now_unix_ms() / 1000; }

std::string CivilTime::to_string() const {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", year, month, day, hour, minute, second);
}

CivilTime to_civil_time(int64_t unix_seconds, Seconds utc_offset) {
  const int64_t offset = utc_offset.count();
  const chrono::sys_seconds local(
      Seconds(std::clamp(unix_seconds, kStartOfYear1 - offset, kEndOfYear9999 - offset) + offset));
  const auto midnight = chrono::floor<chrono::days>(local);
  const chrono::year_month_day date(midnight);
  const chrono::hh_mm_ss time(local - midnight);
  return {.year = int(date.year()),
          .month = int(unsigned(date.month())),
          .day = int(unsigned(date.day())),
          .hour = int(time.hours().count()),
          .minute = int(time.minutes().count()),
          .second = int(time.seconds().count())};
}

int64_t to_unix_seconds(const CivilTime& time, Seconds utc_offset) {
  const Seconds midnight = chrono::sys_days(date_of(time)).time_since_epoch();
  return (midnight + time.hour * 1h + time.minute * 1min + time.second * 1s - utc_offset).count();
}

bool is_valid(const CivilTime& time) {
  const auto within = [](int value, int low, int high) { return value >= low && value <= high; };
  return within(time.year, 1, 9999) && within(time.month, 1, 12) && within(time.day, 1, 31) &&
         date_of(time).ok() && within(time.hour, 0, 23) && within(time.minute, 0, 59) &&
         within(time.second, 0, 59);
}

}  // namespace nimbo
