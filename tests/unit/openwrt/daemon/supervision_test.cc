#include "openwrt/daemon/supervision.h"

#include "core/nimbo_core.h"
#include "support/assertions.h"
#include "support/temp_dir.h"

namespace nimbo {
namespace {

TEST(Supervision, AnEngineThatIsStoppedWithoutAFailureEndsItToo) {
  TempDir dir;
  NimboCore core{dir.path()};
  EXPECT_EQ(supervise(core, "[]", app_config_stamp(dir.path())), "engine_not_running");
}

}  // namespace
}  // namespace nimbo
