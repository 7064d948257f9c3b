#include "net/tcp.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "base/parallel.h"

namespace nimbo {
namespace {

using AddressList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

TextResult<AddressList> resolve(const std::string& host, uint16_t port) {
  const addrinfo hints{.ai_flags = AI_NUMERICSERV, .ai_socktype = SOCK_STREAM};
  addrinfo* list = nullptr;
  const int status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (status != 0) return fail(::gai_strerror(status));
  return AddressList(list, ::freeaddrinfo);
}

IoResult<UniqueFd> connect_to(const addrinfo& address, Millis timeout, std::stop_token stop) {
  UniqueFd socket(::socket(address.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return fail_errno();
  if (::connect(socket.get(), address.ai_addr, address.ai_addrlen) < 0 && errno != EINPROGRESS) {
    return fail_errno();
  }
  if (!wait_ready(socket.get(), POLLOUT, Clock::now() + timeout, stop)) {
    return fail_errno(stop.stop_requested() ? ECANCELED : ETIMEDOUT);
  }
  int error = 0;
  socklen_t size = sizeof error;
  ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size);
  if (error != 0) return fail_errno(error);
  ::fcntl(socket.get(), F_SETFL, 0);
  return socket;
}

}  // namespace

TextResult<UniqueFd> tcp_connect(const std::string& host, uint16_t port, Millis timeout,
                                 std::stop_token stop) {
  const AddressList addresses = TRY(resolve(host, port));
  IoResult<UniqueFd> socket = fail_errno(EHOSTUNREACH);
  for (const addrinfo* next = addresses.get(); next && !socket; next = next->ai_next) {
    socket = connect_to(*next, timeout, stop);
  }
  if (!socket) return fail(socket.error().to_string());
  return *std::move(socket);
}

bool probe_tcp_reachable(const std::string& host, uint16_t port, Millis timeout) {
  const TextResult<AddressList> addresses = resolve(host, port);
  if (!addresses) return false;

  std::vector<const addrinfo*> firsts;
  for (const addrinfo* next = addresses->get(); next; next = next->ai_next) {
    if (std::ranges::count(firsts, next->ai_family, &addrinfo::ai_family) == 0)
      firsts.push_back(next);
  }
  const auto attempt = [&](size_t index, std::stop_token stop) {
    return connect_to(*firsts[index], timeout, stop);
  };
  return race(firsts.size(), attempt).has_value();
}

bool local_port_open(uint16_t port) { return port != 0 && tcp_connect("127.0.0.1", port, 500ms); }

TextResult<UniqueFd> listen_on_loopback(uint16_t port) {
  const AddressList address = TRY(resolve("127.0.0.1", port));
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  if (!socket || ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0 ||
      ::bind(socket.get(), address->ai_addr, address->ai_addrlen) < 0 ||
      ::listen(socket.get(), SOMAXCONN) < 0) {
    return fail(IoError{}.to_string());
  }
  return socket;
}

uint16_t bound_port(int socket) {
  sockaddr_in6 address{};  // The port lies at the same place in both families.
  socklen_t size = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) < 0) return 0;
  return ntohs(address.sin6_port);
}

}  // namespace nimbo
