#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/clock.h"
#include "base/format.h"
#include "base/result.h"

namespace nimbo {

/// `ASSERT_TRUE(is_ok(result))` shows the error when there is one.
template <typename T, typename Error>
testing::AssertionResult is_ok(const Result<T, Error>& result) {
  if (result) return testing::AssertionSuccess();
  return testing::AssertionFailure() << fmt::format("{}", result.error());
}

/// The result's error as text, or "ok".
template <typename T, typename Error>
std::string outcome(const Result<T, Error>& result) {
  return result ? "ok" : fmt::format("{}", result.error());
}

/// Whether the condition comes true. The limit is generous: it only keeps a failing test from
/// hanging.
template <typename Condition>
bool eventually(Condition condition, Seconds limit = 60s) {
  for (const Instant deadline = Clock::now() + limit; !condition(); sleep_for(5ms)) {
    if (Clock::now() > deadline) return false;
  }
  return true;
}

}  // namespace nimbo
