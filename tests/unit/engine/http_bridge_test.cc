#include "engine/http_bridge.h"

#include <sys/socket.h>

#include "net/tcp.h"
#include "support/assertions.h"
#include "support/http_server.h"

namespace nimbo {
namespace {

TEST(HttpBridgeTest, RelaysHalfClosesAndOutlivesItsStop) {
  const UniqueFd upstream = listen_on_loopback(0).value();
  const uint16_t port = HttpBridge::find_available_port(23456).value();
  HttpBridge bridge(port, "127.0.0.1", bound_port(upstream.get()));
  ASSERT_TRUE(is_ok(bridge.start()));
  EXPECT_THAT(outcome(bridge.start()), testing::StartsWith("HTTP bridge bind 127.0.0.1:"));
  EXPECT_GT(HttpBridge::find_available_port(port), port);

  const UniqueFd client = tcp_connect("127.0.0.1", port, 60s).value();
  const UniqueFd proxy(::accept4(upstream.get(), nullptr, nullptr, SOCK_CLOEXEC));
  bridge.stop();
  EXPECT_FALSE(local_port_open(port));

  const auto passes = [](const UniqueFd& from, const UniqueFd& to, const std::string& bytes) {
    const std::jthread sender([&] {
      EXPECT_TRUE(is_ok(write_all(from.get(), bytes)));
      ::shutdown(from.get(), SHUT_WR);
    });
    return read_all(to.get(), 16 * kMiB) == bytes;
  };
  EXPECT_TRUE(passes(proxy, client, std::string(8 * kMiB, 'd')));
  EXPECT_TRUE(passes(client, proxy, "CONNECT"));
}

TEST(HttpBridgeTest, ClosesEachClientWhileTheUpstreamRefuses) {
  const uint16_t port = HttpBridge::find_available_port(23456).value();
  HttpBridge bridge(port, "127.0.0.1", refusing_port());
  ASSERT_TRUE(is_ok(bridge.start()));
  for (int client = 0; client < 2; ++client) {
    EXPECT_EQ(read_all(tcp_connect("127.0.0.1", port, 60s).value().get(), 1), "");
  }
}

TEST(HttpBridgeTest, ThePortSearchDoesNotWrapAround) {
  const auto taken = listen_on_loopback(65535);
  EXPECT_EQ(HttpBridge::find_available_port(65535), std::nullopt);
}

}  // namespace
}  // namespace nimbo
