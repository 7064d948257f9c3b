#include "openwrt/router/system_tool.h"

#include "base/text.h"
#include "base/utf8.h"

namespace nimbo {

ToolRun run_tool(std::vector<std::string> argv, const RunOptions& options) {
  const auto output = run_program(std::move(argv), options);
  if (!output) {
    const bool started = output.error().kind != RunError::Kind::Spawn;
    return {.end = started ? ToolRun::End::GivenUp : ToolRun::End::NotStarted,
            .err = output.error().to_string()};
  }
  ToolRun run{.code = output->status.code,
              .out = to_utf8_lossy(trim(output->out)),
              .err = to_utf8_lossy(trim(output->err))};
  if (!run.code && run.err.empty()) run.err = output->status.to_string();
  return run;
}

}  // namespace nimbo
