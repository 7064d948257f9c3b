#include "net/tcp.h"

#include "support/assertions.h"
#include "support/http_server.h"

namespace nimbo {
namespace {

TEST(Tcp, ProbesFindOnlyAListener) {
  const UniqueFd listener = listen_on_loopback(0).value();
  const uint16_t port = bound_port(listener.get());

  EXPECT_TRUE(local_port_open(port));
  EXPECT_TRUE(probe_tcp_reachable("localhost", port));
  EXPECT_FALSE(listen_on_loopback(port));

  EXPECT_FALSE(local_port_open(0));
  EXPECT_FALSE(local_port_open(refusing_port()));
  EXPECT_FALSE(probe_tcp_reachable("localhost", refusing_port()));
  EXPECT_FALSE(probe_tcp_reachable("host.invalid", port));
}

}  // namespace
}  // namespace nimbo
