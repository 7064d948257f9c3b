#pragma once

#include <algorithm>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/format.h"

namespace nimbo::bench {

/// Keeps the compiler from dropping the computation of `value`.
template <typename T>
void keep(const T& value) {
  asm volatile("" : : "r"(&value) : "memory");
}

template <typename Work>
double seconds_of(Work&& work) {
  const Instant start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

/// How many times as long `subject` takes as `yardstick`. They take turns, and the best run of each
/// counts, which leaves out what else the machine was doing.
template <typename Subject, typename Yardstick>
double time_ratio(Subject subject, Yardstick yardstick, int rounds = 15) {
  double best_subject = seconds_of(subject);
  double best_yardstick = seconds_of(yardstick);
  for (int round = 1; round < rounds; ++round) {
    best_subject = std::min(best_subject, seconds_of(subject));
    best_yardstick = std::min(best_yardstick, seconds_of(yardstick));
  }
  return best_subject / best_yardstick;
}

/// Hands one row to `script/bench`. The target is the most that the value should be.
inline void report(std::string_view name, double value, std::optional<double> target,
                   std::string_view unit = "x") {
  fmt::print("{}\t{}\t{}\t{}\n", name, value, target ? fmt::to_string(*target) : "", unit);
}

}  // namespace nimbo::bench
