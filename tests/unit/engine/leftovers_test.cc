#include "engine/leftovers.h"

#include <signal.h>

#include "base/child.h"
#include "base/environment.h"
#include "base/files.h"
#include "engine/port_gate.h"
#include "net/tcp.h"
#include "support/assertions.h"
#include "support/stand_in_engine.h"

namespace nimbo {
namespace {

class LeftoversTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(get_env("NIMBO_SANDBOX")) << "run it in tests/lab/sandbox"; }

  /// A copy of sleep under that name, perhaps holding a socket.
  Child run(std::string_view name, Stdio held = {}) {
    const std::string path = dir.write(name, read_file("/bin/sleep").value(), 0755);
    return Child::spawn({.argv = {path, "1000"}, .input = held}).value();
  }

  TempDir dir;
};

TEST_F(LeftoversTest, KillsOnlyProcessesWithTheWholePath) {
  Child engine = run("c++ (1)-[x].d/mihomo");
  Child longer = run("c++ (1)-[x].d/mihomo-stdio.log");
  Child similar = run("c++ (1)-[x]_d/mihomo");

  kill_stale_engine_processes("", /*force=*/false);
  kill_stale_engine_processes(dir.path("c++ (1)-[x].d/mihomo"), /*force=*/false);
  EXPECT_EQ(engine.wait_for(60s).value().signal, SIGTERM);
  EXPECT_EQ(longer.kill().signal, SIGKILL);
  EXPECT_EQ(similar.kill().signal, SIGKILL);
}

TEST_F(LeftoversTest, ThePortGateKillsAnOwnerOnlyWhenItIsOurEngine) {
  EngineTimings timings = quick_engine_timings();
  const ListenerPort ports[] = {{0}, {7890}};
  for (const auto& [owner, binary] : {std::pair{"bin/MIHOMO", "bin/other"},
                                      {"engines/httpd", "engines/other"},
                                      {"engines2/mihomo", "engines/other"}}) {
    const Child stranger = run(owner, Stdio::from(listen_on_loopback(7890).value().get()));
    EXPECT_EQ(outcome(ensure_ports_free("mihomo", dir.path(binary), ports, timings)),
              fmt::format("port_in_use(ports=[7890], owners=[(7890, [{}])])", stranger.pid()));
  }
  timings.port_poll = 100ms;
  const Child ours = run("engines/MIHOMO", Stdio::from(listen_on_loopback(7890).value().get()));
  EXPECT_TRUE(is_ok(ensure_ports_free("mihomo", dir.path("engines/other"), ports, timings)));
}

}  // namespace
}  // namespace nimbo
