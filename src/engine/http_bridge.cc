#include "engine/http_bridge.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "log/log.h"
#include "log/thread.h"
#include "net/tcp.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_engine::http_bridge"};

constexpr unsigned kPortCandidates = 100;
constexpr unsigned kLastPort = 65535;
constexpr Millis kConnectLimit = 5min;       // Longer than the kernel keeps trying.
constexpr Millis kAcceptErrorPause = 100ms;  // Without descriptors, a retry at once would spin.

struct Upstream {
  std::string host;
  uint16_t port;

  std::string to_string() const { return fmt::format("{}:{}", host, port); }
};

void send_without_delay(int socket, std::string_view side) {
  const int on = 1;
  if (::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0) return;
  const IoError error;
  LOG_DEBUG(kLog, "[HttpBridge] {} set_nodelay 失败（不致命）: {}", side, error);
}

IoResult<void> copy_to_end(int from, int to) {
  std::array<char, 8 * kKiB> buffer;
  while (true) {
    wait_ready(from, POLLIN);  // The other direction's writes make the socket non-blocking.
    const size_t size = TRY(read_some(from, buffer));
    if (size == 0) return {};
    TRY(write_before(to, {buffer.data(), size}, Instant::max()));
  }
}

void relay_direction(int from, int to, std::string_view direction) {
  if (const auto copied = copy_to_end(from, to); !copied) {
    LOG_DEBUG(kLog, "[HttpBridge] {} 中继结束: {}", direction, copied.error());
  }
  ::shutdown(to, SHUT_WR);
}

void relay_connection(int client, std::string_view peer, const Upstream& upstream) {
  send_without_delay(client, "client");
  const auto connection = tcp_connect(upstream.host, upstream.port, kConnectLimit);
  if (!connection) {
    LOG_WARN(kLog, "[HttpBridge] 连接远端 HTTP 代理失败 addr={}: {}", upstream, connection.error());
    LOG_WARN(kLog, "[HttpBridge] 连接失败 peer={} err=connect HTTP proxy {}: {}", peer, upstream,
             connection.error());
    return;
  }
  const int proxy = connection->get();
  send_without_delay(proxy, "proxy");
  LOG_DEBUG(kLog, "[HttpBridge] 已连接 HTTP 代理 {}", upstream);

  const std::jthread answers = start_thread(
      "nimbo-bridge", [=](std::stop_token) { relay_direction(proxy, client, "proxy→client"); });
  relay_direction(client, proxy, "client→proxy");
}

TextResult<void> accept_one(int listener, const Upstream& upstream) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  UniqueFd client(::accept4(listener, reinterpret_cast<sockaddr*>(&address), &size, SOCK_CLOEXEC));
  if (!client) return fail(IoError{}.to_string());

  char host[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
  const std::string peer = fmt::format("{}:{}", host, ntohs(address.sin_port));
  LOG_DEBUG(kLog, "[HttpBridge] 接受连接: {}", peer);
  try {
    // The thread owns all that it uses, since a connection may outlive the bridge.
    start_thread("nimbo-bridge", [client = std::move(client), peer, upstream](std::stop_token) {
      relay_connection(client.get(), peer, upstream);
    }).detach();
  } catch (const std::system_error& error) {
    return fail(std::string(error.what()));
  }
  return {};
}

void accept_loop(UniqueFd listener, const Upstream& upstream, std::stop_token stop) {
  set_nonblocking(listener.get());
  while (!stop.stop_requested() && wait_ready(listener.get(), POLLIN, Instant::max(), stop)) {
    if (const auto accepted = accept_one(listener.get(), upstream); !accepted) {
      LOG_WARN(kLog, "[HttpBridge] accept 失败: {}", accepted.error());
      sleep_for(kAcceptErrorPause, stop);
    }
  }
  LOG_INFO(kLog, "[HttpBridge] 收到停止信号");
}

}  // namespace

HttpBridge::HttpBridge(uint16_t local_port, std::string upstream_host, uint16_t upstream_port)
    : local_port_(local_port),
      upstream_host_(std::move(upstream_host)),
      upstream_port_(upstream_port) {}

std::optional<uint16_t> HttpBridge::find_available_port(uint16_t base) {
  const unsigned end = base + kPortCandidates;
  for (unsigned port = base; port < end && port <= kLastPort; ++port) {
    if (!listen_on_loopback(uint16_t(port))) continue;
    LOG_DEBUG(kLog, "[HttpBridge] find_available_port: 选中 port={}", port);
    return uint16_t(port);
  }
  LOG_WARN(kLog, "[HttpBridge] find_available_port: {}..{} 全被占用，返回 None", base,
           std::min(end, kLastPort));
  return std::nullopt;
}

TextResult<void> HttpBridge::start() {
  const std::string address = fmt::format("127.0.0.1:{}", local_port_);
  auto listener = listen_on_loopback(local_port_);
  if (!listener)
    return fail(fmt::format("HTTP bridge bind {} failed: {}", address, listener.error()));

  const Upstream upstream{upstream_host_, upstream_port_};
  LOG_INFO(kLog, "[HttpBridge] ✅ 启动 TCP 中继: {} → {}", address, upstream);
  acceptor_.set(start_thread(
      "nimbo-bridge", [socket = *std::move(listener), upstream](std::stop_token stop) mutable {
        accept_loop(std::move(socket), upstream, stop);
      }));
  return {};
}

void HttpBridge::stop() {
  acceptor_.set({});
  LOG_INFO(kLog, "[HttpBridge] 已发送停止信号");
}

}  // namespace nimbo
