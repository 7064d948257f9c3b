#include "openwrt/router/usage_meters.h"

#include <gtest/gtest.h>

namespace nimbo {
namespace {

TEST(TrafficMeter, MeasuresOnlyAgainstARecentReadingOfTheSameEngine) {
  TrafficMeter meter;
  meter.forget();
  const Instant start = Clock::now();
  EXPECT_EQ(meter.rates(7, {100, 100}, start), UpAndDown());
  EXPECT_EQ(meter.rates(7, {105, 300}, start + 2s), (UpAndDown{3, 100}));
  EXPECT_EQ(meter.rates(7, {900, 900}, start + 2100ms), (UpAndDown{3, 100}));
  EXPECT_EQ(meter.rates(7, {900, 900}, start + 50s), UpAndDown());
  EXPECT_EQ(meter.rates(8, {990, 990}, start + 51s), UpAndDown());
  EXPECT_EQ(meter.rates(8, {999, 10}, start + 52s), UpAndDown());
  meter.forget();
}

}  // namespace
}  // namespace nimbo
