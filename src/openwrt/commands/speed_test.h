#pragma once

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json_fwd.h"
#include "openwrt/commands/invocation.h"
#include "openwrt/router/ow_config.h"

namespace nimbo {

class SpeedTestJob;

Json run_test(const Invocation& call);
Json run_test_single(const Invocation& call);

/// Stores the job's progress for the page to poll until the job is done or `budget` is spent, and
/// then cancels it. A node that was not reached has no delay in the answer, and is not stored.
std::vector<NodeDelay> follow_speed_test(SpeedTestJob& job, const std::string& data_dir,
                                         Millis budget);

}  // namespace nimbo
