#include "support/http_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <ranges>
#include <thread>

#include "base/guarded.h"
#include "base/text.h"
#include "net/tcp.h"
#include "support/assertions.h"

namespace nimbo {
namespace {

ServedRequest parse_head(std::string_view head) {
  const std::vector<std::string_view> lines = split_lines(head);
  const std::vector<std::string_view> words = split(lines.at(0), ' ');
  std::string_view target = words.at(1);
  ServedRequest request{.method = std::string(words[0]), .target = std::string(target)};

  if (const auto proxied = strip_prefix(target, "http://")) {
    target = proxied->substr(std::min(proxied->find('/'), proxied->size()));
  }
  std::tie(request.path, request.query) = split_once(target, "?").value_or(TextPair{target, ""});
  for (const std::string_view line : lines | std::views::drop(1)) {
    const auto [name, value] = split_once(line, ":").value();
    request.headers.push_back({std::string(name), std::string(trim(value))});
  }
  return request;
}

std::string to_bytes(const HttpReply& reply) {
  if (reply.raw_bytes) return *reply.raw_bytes;
  std::string bytes =
      fmt::format("HTTP/1.1 {} {}\r\n", reply.status, http_reason_phrase(reply.status));
  for (const auto& [name, value] : reply.headers) bytes += fmt::format("{}: {}\r\n", name, value);
  return fmt::format("{}Content-Length: {}\r\n\r\n{}", bytes, reply.body.size(), reply.body);
}

class Connection {
 public:
  Connection(UniqueFd socket, std::stop_token stop) : socket_(std::move(socket)), stop_(stop) {}

  /// Nothing once the client has left or the server stops.
  std::optional<ServedRequest> read_request() {
    while (!received_.contains("\r\n\r\n")) {
      if (!receive()) return std::nullopt;
    }
    const size_t head_size = received_.find("\r\n\r\n");
    ServedRequest request = parse_head(received_.substr(0, head_size));
    received_.erase(0, head_size + 4);

    const size_t length =
        parse_integer<size_t>(request.header("Content-Length").value_or("")).value_or(0);
    while (received_.size() < length) {
      if (!receive()) return std::nullopt;
    }
    request.body = received_.substr(0, length);
    received_.erase(0, length);
    return request;
  }

  bool send(std::string_view bytes) {
    return write_before(socket_.get(), bytes, Clock::now() + 60s).has_value();
  }

  bool receive() {
    if (!wait_ready(socket_.get(), POLLIN, Instant::max(), stop_)) return false;
    char buffer[16 * kKiB];
    const size_t count = read_some(socket_.get(), buffer).value_or(0);
    received_.append(buffer, count);
    return count > 0;
  }

 private:
  UniqueFd socket_;
  std::stop_token stop_;
  std::string received_;
};

}  // namespace

class HttpServer::State {
 public:
  explicit State(Handler fallback) : fallback_(std::move(fallback)) {}

  const UniqueFd listener = listen_on_loopback(0).value();
  Guarded<std::map<std::string, Handler>> routes;
  Guarded<std::vector<ServedRequest>> requests;
  std::atomic<size_t> connection_count = 0;

 private:
  void accept_all(std::stop_token stop) {
    std::vector<std::jthread> connections;
    while (wait_ready(listener.get(), POLLIN, Instant::max(), stop)) {
      UniqueFd socket(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!socket) continue;
      ++connection_count;
      connections.emplace_back(&State::serve, this, Connection(std::move(socket), stop));
    }
  }

  void serve(Connection connection) {
    while (const std::optional<ServedRequest> request = connection.read_request()) {
      requests.lock()->push_back(*request);
      const Handler handler = find_handler(*request);
      const HttpReply reply = handler ? handler(*request) : HttpReply{.status = 404};
      if (!connection.send(to_bytes(reply)) || reply.then == HttpReply::Then::Close) return;
      while (reply.then == HttpReply::Then::Hang) {
        if (!connection.receive()) return;
      }
    }
  }

  Handler find_handler(const ServedRequest& request) const {
    const auto all = routes.lock();
    auto found = all->find(request.method + " " + request.path);
    if (found == all->end()) found = all->find(request.path);
    return found == all->end() ? fallback_ : found->second;
  }

  const Handler fallback_;
  const std::jthread acceptor_{[this](std::stop_token stop) { accept_all(stop); }};
};

HttpReply HttpReply::ok(std::string body) { return {.body = std::move(body)}; }

HttpReply HttpReply::json(std::string body, int status) {
  return {status, std::move(body), {{"Content-Type", "application/json"}}};
}

HttpReply HttpReply::redirect(std::string location, int status) {
  return {.status = status, .headers = {{"Location", std::move(location)}}};
}

HttpReply HttpReply::raw(std::string bytes) {
  return {.raw_bytes = std::move(bytes), .then = Then::Close};
}

HttpReply HttpReply::hang(std::string bytes) {
  return {.raw_bytes = std::move(bytes), .then = Then::Hang};
}

HttpReply HttpReply::cut_off(std::string_view body) {
  return raw(
      fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size() + 100, body));
}

HttpServer::HttpServer(Handler fallback) : state_(std::make_unique<State>(std::move(fallback))) {}

HttpServer::~HttpServer() = default;

void HttpServer::on(std::string route, Handler handler) {
  state_->routes.lock()->insert_or_assign(std::move(route), std::move(handler));
}

void HttpServer::on(std::string route, HttpReply reply) {
  on(std::move(route), [reply = std::move(reply)](const ServedRequest&) { return reply; });
}

uint16_t HttpServer::port() const { return bound_port(state_->listener.get()); }

std::string HttpServer::url(std::string_view path) const {
  return local_proxy_url(port()).append(path);
}

std::vector<ServedRequest> HttpServer::requests() const { return state_->requests.get(); }

bool HttpServer::wait_for_requests(size_t count) const {
  return eventually([&] { return state_->requests.lock()->size() >= count; });
}

size_t HttpServer::connection_count() const { return state_->connection_count; }

uint16_t refusing_port() {
  // Bound, so that nobody else gets the port, but not listening.
  static const UniqueFd socket = [] {
    UniqueFd bound(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address{.sin_family = AF_INET, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    ::bind(bound.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return bound;
  }();
  return bound_port(socket.get());
}

std::string refusing_url(std::string_view path) {
  return local_proxy_url(refusing_port()).append(path);
}

}  // namespace nimbo
