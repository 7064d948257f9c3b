#include "engine/ports.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "base/run_program.h"
#include "base/text.h"
#include "engine/proc_sockets.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_engine::adapter_common"};

struct LocalAddress {
  std::string_view text;
  int family;
  bool loopback;
};

constexpr LocalAddress kLocalAddresses[] = {
    {"127.0.0.1", AF_INET, true},
    {"0.0.0.0", AF_INET, false},
    {"[::1]", AF_INET6, true},
    {"[::]", AF_INET6, false},
};

enum class BindTest { Free, Busy, Undecided };

bool turn_on(int socket, int level, int option) {
  const int on = 1;
  return ::setsockopt(socket, level, option, &on, sizeof on) == 0;
}

bool bind_to(int socket, const LocalAddress& local, uint16_t port) {
  const auto bind = [socket](const auto& address) {
    return ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  };
  if (local.family == AF_INET) {
    return bind(sockaddr_in{.sin_family = AF_INET,
                            .sin_port = htons(port),
                            .sin_addr = {htonl(local.loopback ? INADDR_LOOPBACK : INADDR_ANY)}});
  }
  turn_on(socket, IPPROTO_IPV6, IPV6_V6ONLY);
  return bind(sockaddr_in6{.sin6_family = AF_INET6,
                           .sin6_port = htons(port),
                           .sin6_addr = local.loopback ? in6addr_loopback : in6addr_any});
}

/// `kind` is SOCK_STREAM or SOCK_DGRAM.
BindTest test_bind(const LocalAddress& local, uint16_t port, int kind) {
  const auto undecided = [&](std::string_view what) {
    const IoError error;
    LOG_DEBUG(kLog, "[adapter] {} addr={}:{} err={}", what, local.text, port, error);
    return BindTest::Undecided;
  };
  const UniqueFd socket(::socket(local.family, kind | SOCK_CLOEXEC, 0));
  if (!socket)
    return local.family == AF_INET6 ? BindTest::Free : undecided("端口探测建 socket 失败");
  // For TCP it passes over connections that are closing; for UDP it would share the port with any
  // socket that has it set too, and so must not be asked for.
  if (kind == SOCK_STREAM && !turn_on(socket.get(), SOL_SOCKET, SO_REUSEADDR))
    return undecided("端口探测设 SO_REUSEADDR 失败");
  if (bind_to(socket.get(), local, port)) return BindTest::Free;
  return errno == EADDRINUSE ? BindTest::Busy : undecided("端口探测 bind 失败(非占用)");
}

std::optional<std::string> ask_lsof(uint16_t port) {
  auto run = run_program({"lsof", "-ti", fmt::format("tcp:{}", port), "-sTCP:LISTEN"});
  if (!run) return std::nullopt;
  return std::move(run->out);
}

std::optional<std::vector<pid_t>> listening_pids_from_lsof(uint16_t port) {
  const std::optional<std::string> listing = ask_lsof(port);
  if (!listing) return std::nullopt;
  std::vector<pid_t> pids;
  for (const std::string_view word : split_whitespace(*listing)) {
    if (const auto pid = parse_integer<pid_t>(word); pid >= 0) pids.push_back(*pid);
  }
  return pids;
}

bool has_listener(uint16_t port) {
  if (const auto inodes = listening_socket_inodes(port)) return !inodes->empty();
  return !ask_lsof(port).value_or("").empty();
}

bool is_free_for_tcp(uint16_t port) {
  for (const LocalAddress& local : kLocalAddresses) {
    const BindTest outcome = test_bind(local, port, SOCK_STREAM);
    if (outcome == BindTest::Busy) return false;
    if (outcome == BindTest::Undecided) return !has_listener(port);
  }
  return true;
}

/// UDP has no listening state to look up: an address that cannot be tried is passed over.
bool is_free_for_udp(uint16_t port) {
  return std::ranges::none_of(kLocalAddresses, [port](const LocalAddress& local) {
    return test_bind(local, port, SOCK_DGRAM) == BindTest::Busy;
  });
}

}  // namespace

bool is_port_free(uint16_t port, PortProtocols protocols) {
  if (port == 0) return true;
  return is_free_for_tcp(port) && (protocols == PortProtocols::Tcp || is_free_for_udp(port));
}

std::vector<uint16_t> busy_ports(std::span<const ListenerPort> ports) {
  std::vector<uint16_t> busy;
  for (const ListenerPort& port : ports) {
    if (!is_port_free(port.number, port.protocols)) busy.push_back(port.number);
  }
  return busy;
}

std::optional<std::vector<pid_t>> listening_pids(uint16_t port, std::string_view proc) {
  if (const auto inodes = listening_socket_inodes(port, proc)) {
    if (inodes->empty()) return std::vector<pid_t>{};
    if (auto holders = socket_holders(*inodes, proc)) return holders;
  }
  return listening_pids_from_lsof(port);
}

}  // namespace nimbo
