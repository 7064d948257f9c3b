#pragma once

// The optional layers of a document, which go one at a time where the engine's reason names no
// item: what the user and the operator brought, least important first, then the optional parts
// of our own.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/generator_options.h"
#include "core/engine_control/left_out.h"

namespace nimbo {

struct OptionalLayer;

/// The layers that one settling has left out and tried. Not thread-safe.
class OptionalLayers {
 public:
  /// Leaves out of `left_out` the next layer for `reason`, for which the engine refused `config`:
  /// the one whose words the reason, or the top-level key of the line that it names, holds most
  /// closely, among those not tried yet. Gives what went, with `shown` for its reason. The last
  /// layer left out, where its leaving left the reason as it was, is put back first and taken out
  /// of `left`: it was not what the engine meant. Fails with `reason` once none is left to try.
  Result<LeftOut, std::string> leave_out_next(std::string_view reason, std::string_view config,
                                              const std::string& shown, LeftOutParts& left_out,
                                              std::vector<LeftOut>& left);

 private:
  std::set<std::string_view> tried_;  ///< The layers left out so far.
  const OptionalLayer* last_ = nullptr;
  std::string last_reason_;
};

}  // namespace nimbo
