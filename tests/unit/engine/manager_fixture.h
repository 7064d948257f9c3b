#pragma once

#include <stdlib.h>

#include <thread>

#include "base/child.h"
#include "base/environment.h"
#include "engine/engine_context.h"
#include "engine/engine_manager.h"
#include "support/assertions.h"
#include "support/log_capture.h"
#include "support/stand_in_engine.h"

namespace nimbo {

/// A manager and the parameters that start the stand-in engine.
class ManagerFixture : public testing::Test {
 protected:
  ManagerFixture() { context.timings = quick_engine_timings(); }
  ~ManagerFixture() override {
    ::setenv("PATH", search_path_.c_str(), 1);
    ::unsetenv("NIMBO_DETACH");
  }

  void SetUp() override { ASSERT_TRUE(get_env("NIMBO_SANDBOX")) << "run it in tests/lab/sandbox"; }

  std::string start() { return outcome(manager.start(params)); }
  std::string state() const { return manager.get_state().to_string(); }

  /// An engine without ports, far quicker to start than the stand-in.
  void use_shell_engine(const std::string& body) {
    params.binary = dir.write("shell-engine", "#!/bin/sh\n" + body + "\n", 0755);
    params.api_port = params.mixed_port = 0;
  }

  /// Puts a script in place of a system tool.
  void replace_tool(const std::string& name, const std::string& body) {
    dir.write("bin/" + name, "#!/bin/bash\n" + body + "\n", 0755);
    ::setenv("PATH", (dir.path("bin") + ":" + search_path_).c_str(), 1);
  }

  LogCapture log;
  TempDir dir;
  StandInEngine engine;
  EngineContext context;
  EngineManager manager{context};
  EngineStartParams params{.config = StandInEngine::config(7890, 9090),
                           .binary = engine.binary(),
                           .data_dir = dir.path("mihomo"),
                           .config_path = dir.path("mihomo/config.yaml"),
                           .api_port = 9090,
                           .mixed_port = 7890};

 private:
  const std::string search_path_ = get_env("PATH").value();
};

}  // namespace nimbo
