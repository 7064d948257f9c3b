#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"

namespace nimbo {

struct ServedRequest {
  std::string method;
  /// As in the request line; a whole URL when the server is used as a proxy.
  std::string target;
  /// The two halves of the target after its host, still percent-encoded.
  std::string path;
  std::string query;
  /// In order, with names as they were sent.
  HttpHeaders headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

struct HttpReply {
  int status = 200;
  std::string body;
  /// Content-Length is added.
  HttpHeaders headers;

  /// Sent in place of the three members above.
  std::optional<std::string> raw_bytes;
  enum class Then { Serve, Close, Hang } then = Then::Serve;

  static HttpReply ok(std::string body);
  static HttpReply json(std::string body, int status = 200);
  static HttpReply redirect(std::string location, int status = 302);
  /// Sends exactly these bytes, perhaps none, and closes the connection.
  static HttpReply raw(std::string bytes);
  /// Sends these bytes, by default none, and then stays silent.
  static HttpReply hang(std::string bytes = "");
  /// A 200 that announces more than `body` and closes the connection after it.
  static HttpReply cut_off(std::string_view body);
};

/// An HTTP server on a free loopback port, for as long as the object lives. Given as a request's
/// proxy, it answers http:// requests for any host from the same routes. Thread-safe.
class HttpServer {
 public:
  /// Runs on the connection's own thread, perhaps beside other calls.
  using Handler = std::function<HttpReply(const ServedRequest&)>;

  /// `fallback` answers whatever has no route; without it the answer is 404.
  explicit HttpServer(Handler fallback = {});
  ~HttpServer();

  /// Sets or replaces a route: "/path" for every method, or "PUT /path". Queries do not count.
  void on(std::string route, Handler handler);
  void on(std::string route, HttpReply reply);

  uint16_t port() const;
  /// "http://127.0.0.1:PORT" followed by `path`.
  std::string url(std::string_view path = "") const;

  /// Every request so far, each recorded before it is answered.
  std::vector<ServedRequest> requests() const;
  /// Blocks until that many requests have arrived; false when they have not within a minute.
  bool wait_for_requests(size_t count) const;
  size_t connection_count() const;

 private:
  class State;
  std::unique_ptr<State> state_;
};

/// A loopback port at which connections are refused until the test process ends.
uint16_t refusing_port();

/// "http://127.0.0.1:PORT" with that port, followed by `path`.
std::string refusing_url(std::string_view path = "");

}  // namespace nimbo
