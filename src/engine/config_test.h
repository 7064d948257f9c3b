#pragma once

// The engine's own judgement of a configuration, asked without starting it.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "engine/progress_wait.h"

namespace nimbo {

/// What one test of a configuration came to.
struct ConfigTest {
  /// False when the engine could not be asked within the limit: it could not be spawned, ran past
  /// the limit, said more than is read, or a signal ended it. Then it decided nothing.
  bool heard = true;
  /// The engine's reason when it refused, or its last words when it ended itself without a verdict
  /// (a panic), for it would end so at its start too; nothing when it took the document. A test
  /// that a signal ended is unheard.
  std::optional<std::string> refusal;
};

/// Runs `BINARY -t -d DATA_DIR -f -` on `config`, which binds no port and ends once it has read
/// the whole document: within `bound`, kept while the test uses the processor. A stop ends it
/// unheard.
ConfigTest test_engine_config(const std::string& binary, const std::string& data_dir,
                              std::string_view config, ProgressBound bound,
                              std::stop_token stop = {});

/// The same within a fixed `limit`.
inline ConfigTest test_engine_config(const std::string& binary, const std::string& data_dir,
                                     std::string_view config, Millis limit,
                                     std::stop_token stop = {}) {
  return test_engine_config(binary, data_dir, config, ProgressBound::fixed(limit), std::move(stop));
}

}  // namespace nimbo
