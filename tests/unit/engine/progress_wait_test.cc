#include "engine/progress_wait.h"

#include <gtest/gtest.h>

#include <functional>

namespace nimbo {
namespace {

constexpr ProgressBound kBound{.patience = 30s, .ceiling = 300s};
constexpr Millis kLook = 200ms;  ///< As often as a start looks at its engine.

/// The processor time that an engine has used after running so long.
using Work = std::function<std::optional<Millis>(Millis elapsed)>;

/// Looks until the wait ends; how long it went on.
Millis waited(const Work& work) {
  const Instant start;
  Millis elapsed = 0ms;
  ProgressWait wait(
      kBound, [&] { return work(elapsed); }, start);
  while (wait.may_go_on(start + elapsed)) elapsed += kLook;
  return elapsed;
}

/// A share of one core, as a router gives it: a twentieth is 50 ms a second.
Work busy(int per_thousand, Millis until = Millis::max()) {
  return [=](Millis elapsed) { return std::min(elapsed, until) * per_thousand / 1000; };
}

struct WaitRow {
  const char* name;
  Work work;
  Millis least;
  Millis most;
};

TEST(ProgressWaitTest, GoesOnOnlyWhileTheEngineWorks) {
  const WaitRow rows[] = {
      {"idle", [](Millis) { return 0ms; }, 30s, 30s},
      {"gone", [](Millis) { return std::nullopt; }, 30s, 30s},
      // A Python stand-in that sleeps in a loop, reading its script a few times a second.
      {"waking now and then", busy(5), 30s, 30s},
      {"works, then stops within the patience", busy(50, 20s), 30s, 30s},
      {"a twentieth of a core to the end", busy(50), 300s, 300s},
      {"a whole core to the end", busy(1000), 300s, 300s},
      {"works past the patience, then stops", busy(50, 100s), 100s,
       100s + kProgressWindow + kProgressGrace},
  };
  for (const WaitRow& row : rows) {
    SCOPED_TRACE(row.name);
    const Millis ended = waited(row.work);
    EXPECT_GE(ended, row.least);
    EXPECT_LE(ended, row.most);
  }
}

TEST(ProgressWaitTest, SaysWhyItEnded) {
  const Instant start;
  Millis cpu = 0ms;
  ProgressWait idle(
      kBound, [&] { return cpu; }, start);
  EXPECT_FALSE(idle.may_go_on(start + 30s));
  EXPECT_EQ(idle.reason(start + 30s), "30s 内引擎未见进展");

  ProgressWait working(
      kBound, [&] { return cpu; }, start);
  for (Millis at = 0ms; at < 40s; at += 2s) {
    cpu += 100ms;
    EXPECT_TRUE(working.may_go_on(start + at));
  }
  EXPECT_TRUE(working.extended());
  EXPECT_FALSE(working.may_go_on(start + 50s));
  EXPECT_EQ(working.reason(start + 50s), "已等 50s，引擎近 4s 未再占用处理器");
}

// An engine that answers each poll, however dearly, works on the poll, not on what is awaited;
// a poll that it never answers leaves its work in the progress.
TEST(ProgressWaitTest, LeavesOutTheWorkOfTheWaitsOwnAnsweredRequests) {
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "answered" : "unanswered");
    const Instant start;
    Millis elapsed = 0ms;
    Millis cpu = 0ms;
    ProgressWait wait(
        kBound, [&] { return cpu; }, start);
    while (wait.may_go_on(start + elapsed)) {
      wait.leaving_out([&] { return cpu += 50ms; }, [&](Millis) { return answered; });
      elapsed += kLook;
    }
    EXPECT_EQ(elapsed, answered ? kBound.patience : kBound.ceiling);
  }
}

TEST(ProgressWaitTest, AFixedBoundIsTheOldWait) {
  const Instant start;
  Millis cpu = 0ms;
  ProgressWait wait(
      ProgressBound::fixed(10s), [&] { return cpu += 1s; }, start);
  EXPECT_TRUE(wait.may_go_on(start + 9s));
  EXPECT_FALSE(wait.may_go_on(start + 10s));
  EXPECT_EQ(wait.reason(start + 10s), "已等 10s，达到上限，引擎仍在运算");
}

}  // namespace
}  // namespace nimbo
