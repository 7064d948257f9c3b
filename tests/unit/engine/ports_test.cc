#include "engine/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/environment.h"
#include "engine/proc_sockets.h"
#include "net/tcp.h"
#include "support/assertions.h"
#include "support/temp_dir.h"

namespace nimbo {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::Optional;

class PortsTest : public testing::Test {
 protected:
  ~PortsTest() override { ::setenv("PATH", search_path_.c_str(), 1); }

  void SetUp() override { ASSERT_TRUE(get_env("NIMBO_SANDBOX")) << "run it in tests/lab/sandbox"; }

  /// Leaves only these tools on the PATH.
  void use_tools_in(const std::string& directory) { ::setenv("PATH", directory.c_str(), 1); }

  /// A fake /proc: its TCP table, and a process with descriptors that point at sockets.
  std::string fake_proc(std::string_view tcp6, const std::vector<uint64_t>& held) const {
    dir.write("proc/net/tcp6", tcp6);
    dir.write("proc/self", "");  // Not a process.
    for (size_t fd = 0; fd < held.size(); ++fd) {
      const std::string link = dir.path(fmt::format("proc/4242/fd/{}", fd));
      dir.write(link.substr(dir.path().size() + 1), "");
      ::unlink(link.c_str());
      EXPECT_EQ(::symlink(fmt::format("socket:[{}]", held[fd]).c_str(), link.c_str()), 0);
    }
    return dir.path("proc");
  }

  TempDir dir;

 private:
  const std::string search_path_ = get_env("PATH").value_or("");
};

TEST_F(PortsTest, FindsTheListenerOfAPortWithoutLsof) {
  use_tools_in("/nowhere");
  const UniqueFd v4 = listen_on_loopback(7890).value();
  EXPECT_FALSE(is_port_free(7890, PortProtocols::Tcp));
  EXPECT_THAT(listening_pids(7890), Optional(ElementsAre(::getpid())));
  EXPECT_THAT(listening_pids(7891), Optional(IsEmpty()));
}

/// A UDP socket bound to the address, with SO_REUSEADDR when `shared`.
UniqueFd bind_udp(const char* address, uint16_t port, bool shared) {
  const bool v6 = std::string_view(address).contains(':');
  UniqueFd held(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  if (shared) ::setsockopt(held.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in6 v6_address{.sin6_family = AF_INET6, .sin6_port = htons(port)};
  sockaddr_in v4_address{.sin_family = AF_INET, .sin_port = htons(port)};
  const bool bound =
      v6 ? ::inet_pton(AF_INET6, address, &v6_address.sin6_addr) == 1 &&
               ::bind(held.get(), reinterpret_cast<sockaddr*>(&v6_address), sizeof v6_address) == 0
         : ::inet_pton(AF_INET, address, &v4_address.sin_addr) == 1 &&
               ::bind(held.get(), reinterpret_cast<sockaddr*>(&v4_address), sizeof v4_address) == 0;
  EXPECT_TRUE(bound) << address;
  return held;
}

TEST_F(PortsTest, APortIsFreeOnlyForTheProtocolsThatNobodyHolds) {
  // A holder that shares the port would share it with a probe that shares it too.
  const std::pair<const char*, bool> holders[] = {
      {"127.0.0.1", false}, {"0.0.0.0", true}, {"::1", false}, {"::", true}};
  for (const auto& [address, shared] : holders) {
    const UniqueFd held = bind_udp(address, 7890, shared);
    EXPECT_TRUE(is_port_free(7890, PortProtocols::Tcp)) << address;
    EXPECT_FALSE(is_port_free(7890, PortProtocols::TcpAndUdp)) << address;
    const ListenerPort ports[] = {{7890, PortProtocols::Tcp}, {7891}, {7890}};
    EXPECT_THAT(busy_ports(ports), ElementsAre(7890)) << address;
  }
  const UniqueFd listener = listen_on_loopback(7890).value();
  EXPECT_FALSE(is_port_free(7890, PortProtocols::Tcp));
  EXPECT_TRUE(is_port_free(0, PortProtocols::TcpAndUdp));
}

TEST_F(PortsTest, ReadsTheTablesOfProc) {
  constexpr std::string_view kTable =
      "  sl  local_address                         remote_address                        st "
      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:1ED2 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000     0        0 111 1 0000000000000000 100 0 0 10 0\n"
      "   1: 00000000000000000000000001000000:1ED2 00000000000000000000000001000000:D431 01 "
      "00000000:00000000 00:00000000 00000000     0        0 222 1 0000000000000000 20 4 0 10 -1\n"
      "   2: 00000000000000000000000001000000:1ED3 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000     0        0 333 1 0000000000000000 100 0 0 10 0\n";
  const std::string proc = fake_proc(kTable, {5, 111});
  // Only the listening socket of the port counts, not a connection to it.
  EXPECT_THAT(listening_socket_inodes(7890, proc), Optional(ElementsAre(111)));
  EXPECT_THAT(listening_pids(7890, proc), Optional(ElementsAre(4242)));
  EXPECT_THAT(listening_pids(7892, proc), Optional(IsEmpty()));
  EXPECT_EQ(listening_socket_inodes(7890, dir.path("nowhere")), std::nullopt);
}

TEST_F(PortsTest, AsksLsofOnlyWhereProcCannotTell) {
  dir.write("bin/lsof", "#!/bin/sh\nprintf '1234\\n\\n99x\\n42\\n'\n", 0755);
  use_tools_in(dir.path("bin"));
  const std::string proc = fake_proc(
      "sl local rem st q tr rt uid to inode\n"
      "0: 0100007F:1ED2 00000000:0000 0A 0:0 0:0 0 0 0 333 1\n",
      {});
  EXPECT_THAT(listening_pids(7890, proc), Optional(ElementsAre(1234, 42)));  // A stranger's.
  EXPECT_THAT(listening_pids(7890, dir.path("nowhere")), Optional(ElementsAre(1234, 42)));
  EXPECT_THAT(listening_pids(7891, proc), Optional(IsEmpty()));

  use_tools_in("/nowhere");
  EXPECT_EQ(listening_pids(7890, proc), std::nullopt);
}

}  // namespace
}  // namespace nimbo
