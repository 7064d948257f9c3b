#pragma once

#include <map>
#include <string>
#include <string_view>

#include "log/log.h"

namespace nimbo {

/// Decides which lines are written. At first, those up to `Info`. Unlocked: the log applies every
/// directive before any thread may ask `passes`.
class LogFilter {
 public:
  /// Takes directives such as "info,proxy_engine=debug"; skips those that it does not understand.
  void apply(std::string_view directives);

  /// The directive with the longest prefix of the target decides.
  bool passes(LogLevel level, LogTarget target) const;

 private:
  /// How many levels pass, counted from `Error`, by prefix.
  std::map<std::string, int> levels_{{"", 3}};
};

}  // namespace nimbo
