#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

// The program's only way to speak HTTP. It speaks http and https alone, verifies certificates
// (against SSL_CERT_FILE when that is set), takes no proxy from the environment and adds no header
// but Host, Accept and Content-Length. libcurl and TLS are set up by the first request.

namespace nimbo {

struct HttpHeader {
  std::string name;
  std::string value;

  bool operator==(const HttpHeader&) const = default;
};

using HttpHeaders = std::vector<HttpHeader>;

/// The value of the last header of that name, whatever its case.
std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name);

struct HttpRequest {
  std::string method = "GET";
  /// Spaces and non-ASCII bytes after the host are percent-encoded on the way out.
  std::string url;
  /// Sent in this order. A name or value that could break the header's line fails the request.
  HttpHeaders headers;
  std::string body;

  /// Such as "http://127.0.0.1:7890" or "socks5://127.0.0.1:1080"; empty for a direct request.
  std::string proxy;
  /// A unix socket to speak to in place of the URL's host and port, which then only name the host.
  std::string unix_socket;

  /// For the whole exchange, redirects and body included.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  /// For name resolution, connecting and the TLS handshake; zero leaves them to `timeout`.
  std::chrono::milliseconds connect_timeout{0};
  /// For a silence before the answer or between two of its pieces; zero leaves it to `timeout`.
  std::chrono::milliseconds stall_timeout{0};

  /// With 0 a redirect is an answer like any other.
  int max_redirects = 10;
  /// Refuses plain http, for `url` and for every redirect.
  bool https_only = false;
  /// Sends "." and ".." segments instead of folding them.
  bool path_as_is = false;
  /// Sends Accept-Encoding and decodes the body. Otherwise the body is the bytes that arrived.
  bool accept_compressed = false;
  /// Counted after decoding.
  uint64_t max_body_bytes = 16 << 20;
};

/// The final answer. Any status is an answer: judging it is up to the caller.
struct HttpResponse {
  int status = 0;
  /// Where the answer came from, after any redirects.
  std::string url;
  /// Those of the final answer only, in order, with names in lower case.
  HttpHeaders headers;
  /// The announced length, in bytes on the wire.
  std::optional<uint64_t> content_length;
  std::string body;

  bool is_success() const { return status >= 200 && status <= 299; }
  std::optional<std::string> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

enum class HttpErrorKind {
  InvalidRequest,    ///< A bad address, proxy or header, or a scheme that is not allowed.
  Timeout,           ///< Any of the three limits.
  Resolve,           ///< The host or the proxy has no address.
  Connect,           ///< No connection, or the proxy refused the tunnel.
  Tls,               ///< The handshake failed or the certificate is not trusted.
  Send,              ///< Connected, but no status line came back.
  TooManyRedirects,  ///< More than `max_redirects`.
  Body,              ///< The answer broke off or could not be decoded.
  TooLarge,          ///< The body passed `max_body_bytes`.
  HeadTooLarge,      ///< The answer's head passed what libcurl reads of one.
  Rejected,          ///< The sink returned false.
  Cancelled,         ///< A stop was requested.
  Other,
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Other;
  /// Fit for a log line: it never holds the address, the host or a header.
  std::string text;
  /// The status of the answer whose body failed; 0 when there was no answer.
  int status = 0;

  /// Whether the exchange failed before anything could be sent, other than by a time-out.
  bool is_connect() const {
    return kind == HttpErrorKind::Resolve || kind == HttpErrorKind::Connect ||
           kind == HttpErrorKind::Tls;
  }
  /// Whether an answer came and its body did not arrive whole: the time ran out, or the connection
  /// ended. What came of it is no document.
  bool broke_off() const {
    return status != 0 && (kind == HttpErrorKind::Timeout || kind == HttpErrorKind::Body);
  }
};

using HttpResult = Result<HttpResponse, HttpError>;

/// Takes a body piece by piece. Both members are optional and run on the requesting thread;
/// returning false ends the request with `HttpErrorKind::Rejected`.
struct HttpSink {
  /// Called once with the final answer as soon as its head has ended, before its body (even an
  /// empty one). Interim answers and the redirects that are followed do not reach it.
  std::function<bool(const HttpResponse& head)> on_head;
  /// Without it the body is collected in the response as usual.
  std::function<bool(std::string_view piece)> on_data;
};

/// One request on a connection of its own. A stop ends it at once, whatever it is waiting for.
HttpResult http_fetch(const HttpRequest& request, std::stop_token stop = {});

/// As `http_fetch`, with the answer handed to `sink` as it arrives.
HttpResult http_stream(const HttpRequest& request, const HttpSink& sink, std::stop_token stop = {});

/// Keeps connections open between requests, and cookies when asked to. Thread-safe: requests run
/// side by side. Creating one costs nothing.
class HttpClient {
 public:
  enum class Cookies { Ignore, Keep };

  /// Kept cookies live in memory and go out with every request that has no Cookie header.
  explicit HttpClient(Cookies cookies = Cookies::Ignore);
  ~HttpClient();

  HttpResult fetch(const HttpRequest& request, std::stop_token stop = {});

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// The `proxy` of a request through a local mixed port; empty (direct) for port 0.
std::string local_proxy_url(uint16_t port);

/// Whether the text can be the `proxy` of a request.
bool is_usable_proxy(std::string_view proxy);

/// Whether a request may carry this header.
bool is_valid_header(const HttpHeader& header);

/// "Not Found" for 404; empty for a status without a standard phrase.
std::string_view http_reason_phrase(int status);

/// "404 Not Found", or the number alone.
std::string http_status_text(int status);

}  // namespace nimbo
