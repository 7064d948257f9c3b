#pragma once

// Running the router's own tools: nft, ip, uci, kill and the init scripts.

#include <string>
#include <string_view>
#include <vector>

#include "base/run_program.h"

namespace nimbo {

inline constexpr Millis kInitScriptTimeout = 60s;

/// How a call of a tool went. Both outputs are valid UTF-8 without surrounding white space.
struct ToolRun {
  enum class End { Exited, NotStarted, GivenUp };

  End end = End::Exited;
  std::optional<int> code;  ///< Nothing when it did not exit by itself.
  std::string out;
  std::string err;  ///< Where the tool had no say, the reason for that.

  bool ok() const { return code == 0; }
};

ToolRun run_tool(std::vector<std::string> argv, const RunOptions& options = {});

}  // namespace nimbo
