#include "openwrt/daemon/query_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <array>
#include <atomic>
#include <list>
#include <system_error>

#include "base/files.h"
#include "base/scope_exit.h"
#include "base/utf8.h"
#include "log/log.h"
#include "log/thread.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"nimbo_openwrt::daemon"};
constexpr size_t kMaxRequestBytes = 8 * kKiB;

struct Connection {
  std::atomic<bool> finished = false;
  std::jthread thread;
};

IoResult<UniqueFd> listen_at(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return fail_errno(ENAMETOOLONG);
  path.copy(address.sun_path, path.size());

  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener ||
      ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0 ||
      ::listen(listener.get(), SOMAXCONN) < 0) {
    return fail_errno();
  }
  return listener;
}

/// Up to the first line break or the end of the stream.
std::optional<std::string> read_request(int client, Instant deadline, std::stop_token stop) {
  std::array<char, kMaxRequestBytes> buffer;
  size_t size = 0;
  while (size < buffer.size() && wait_ready(client, POLLIN, deadline, stop)) {
    const auto count = read_some(client, std::span(buffer).subspan(size));
    if (!count) break;
    size += *count;
    const std::string_view received(buffer.data(), size);
    const size_t line_end = received.find('\n');
    if (*count == 0 || line_end != received.npos) return std::string(received.substr(0, line_end));
  }
  return std::nullopt;
}

}  // namespace

QuerySocket::QuerySocket(std::string path, Responder respond, Millis patience)
    : path_(std::move(path)), respond_(std::move(respond)), patience_(patience) {
  std::ignore = remove_file(path_);
  auto listener = listen_at(path_);
  if (!listener) {
    LOG_WARN(kLog, "query socket bind 失败，LuCI 轮询回退 CLI error={}", listener.error());
    return;
  }
  ScopeExit withdraw([this] { std::ignore = remove_file(path_); });
  if (::chmod(path_.c_str(), 0600) < 0) {
    const IoError cause;
    LOG_WARN(kLog, "query socket chmod 0600 失败，删除 socket 回退 CLI error={}", cause);
    return;
  }
  try {
    acceptor_ = start_thread("nimbo-query", [this, listener = *std::move(listener)](auto stop) {
      accept_clients(listener.get(), stop);
      ::shutdown(listener.get(), SHUT_RDWR);
    });
  } catch (const std::system_error& error) {
    LOG_WARN(kLog, "query socket 线程起不来，LuCI 轮询回退 CLI error={}", error.what());
    return;
  }
  withdraw.dismiss();
  LOG_INFO(kLog, "query socket 已就绪（LuCI 只读轮询免 fork） path={}", path_);
}

void QuerySocket::close() {
  // Only once: by a second call the path may be that of the next daemon's socket.
  if (acceptor_.request_stop()) std::ignore = remove_file(path_);
}

void QuerySocket::accept_clients(int listener, std::stop_token stop) const {
  std::list<Connection> connections;
  while (!stop.stop_requested() && wait_ready(listener, POLLIN, Instant::max(), stop)) {
    UniqueFd client(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return;
    }
    connections.remove_if([](const Connection& each) { return each.finished.load(); });

    Connection& connection = connections.emplace_back();
    try {
      connection.thread = start_thread(
          "nimbo-poll", [this, &connection, stop, client = std::move(client)](auto) mutable {
            const ScopeExit finish([&] {
              client.reset();
              connection.finished = true;
            });
            serve(client.get(), stop);
          });
    } catch (const std::system_error&) {
      connections.pop_back();
    }
  }
}

void QuerySocket::serve(int client, std::stop_token stop) const {
  const auto request = read_request(client, Clock::now() + patience_, stop);
  if (!request || !is_utf8(*request)) return;
  const std::string reply = respond_(*request, stop) + '\n';
  std::ignore = write_before(client, reply, Clock::now() + patience_);
}

}  // namespace nimbo
