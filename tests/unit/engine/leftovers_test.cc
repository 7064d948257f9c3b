#include "engine/leftovers.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include "base/child.h"
#include "base/environment.h"
#include "base/files.h"
#include "base/path.h"
#include "base/text.h"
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
  const std::string path = dir.path("c++ (1)-[x].d/mihomo");
  Child script = Child::spawn({.argv = {"/bin/sh", "-c", "sleep 1000 # " + path}}).value();

  kill_stale_engine_processes("", /*force=*/false);
  kill_stale_engine_processes(path, /*force=*/false);
  EXPECT_EQ(engine.wait_for(60s).value().signal, SIGTERM);
  EXPECT_EQ(longer.kill().signal, SIGKILL);
  EXPECT_EQ(similar.kill().signal, SIGKILL);
  EXPECT_EQ(script.kill().signal, SIGKILL);
}

struct ProcessRow {
  pid_t pid;
  pid_t parent;
  std::string_view command;  ///< Its words, with "@" for the engine's path.
  std::string_view executable;
  bool stale;
};

// This process is 30, a child of 20.
constexpr ProcessRow kProcesses[] = {
    {10, 0, "init", "bin/init", false},
    {20, 10, "@ -f - -d /etc/nimbo", "bin/mihomo", false},
    {30, 20, "@", "bin/mihomo", false},
    {40, 10, "@ -f - -d /etc/nimbo", "bin/mihomo", true},
    {41, 10, "@ -f - -d /etc/nimbo", "bin/python3", true},
    {42, 10, "renamed -f -", "bin/mihomo", true},
    {43, 10, "sh -c sleep 60 # @", "bin/sh", false},
    {44, 10, "tail -f @", "bin/tail", false},
    {45, 10, "sh -c sleep 60 @ -f - -d /etc/nimbo", "bin/sh", false},
    {46, 10, "@.bak -f -", "bin/sleep", false},
    {47, 10, "", "", false},
    // A judging engine is ours while we run it; our household engine is swept all the same.
    {50, 30, "@ -d /etc/nimbo/judge -ext-ctl-unix /etc/nimbo/judge/s -f -", "bin/mihomo", false},
    {51, 10, "@ -d /etc/nimbo/judge -ext-ctl-unix /etc/nimbo/judge/s -f -", "bin/mihomo", true},
    {52, 30, "@ -f - -d /etc/nimbo", "bin/mihomo", true},
};

TEST_F(LeftoversTest, StaleEnginesAreThoseThatRunTheEngineAndAreNoneOfOurs) {
  const std::string binary = dir.write("bin/mihomo", "engine", 0755);
  const std::string proc = dir.path("proc");
  std::vector<pid_t> stale;
  for (const ProcessRow& row : kProcesses) {
    std::string command = replace_all(row.command, "@", binary);
    std::ranges::replace(command, ' ', '\0');
    dir.write(fmt::format("proc/{}/cmdline", row.pid), command);
    dir.write(fmt::format("proc/{}/stat", row.pid),
              fmt::format("{} (a) b) S {} 1 1", row.pid, row.parent));
    if (!row.executable.empty()) {
      std::string target = dir.path(row.executable);
      if (!path_exists(target)) dir.write(row.executable, row.executable, 0755);
      ASSERT_EQ(::symlink(target.c_str(), fmt::format("{}/{}/exe", proc, row.pid).c_str()), 0);
    }
    if (row.stale) stale.push_back(row.pid);
  }
  ASSERT_EQ(::symlink("30", join_path(proc, "self").c_str()), 0);

  EXPECT_EQ(stale_engine_pids(binary, proc), stale);
  EXPECT_EQ(stale_engine_pids("", proc), std::vector<pid_t>{});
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
