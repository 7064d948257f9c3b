#pragma once

// The engine's own judgement of a configuration, asked without starting it.

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace nimbo {

/// Runs `BINARY -t -d DATA_DIR -f -` on `config`, which binds no port and ends at once. The
/// engine's reason when it refuses; its last words when it ends without a verdict (a panic, a
/// signal), for it would end so at its start too; nothing when it takes the configuration, or when
/// it cannot be asked within `limit`: then the start is the judge.
std::optional<std::string> test_engine_config(const std::string& binary,
                                              const std::string& data_dir, std::string_view config,
                                              Millis limit);

}  // namespace nimbo
