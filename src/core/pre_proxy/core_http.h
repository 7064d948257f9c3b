#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/http.h"

namespace nimbo {

class PreProxy;
class Settings;

struct HttpGetOptions {
  std::chrono::seconds timeout{};  ///< For the whole request; zero means 15 s.
  std::string user_agent{};        ///< Blank means the effective one.
  HttpHeaders headers{};
  /// A longer body is "net_body_too_large", and not read further.
  uint64_t max_body_bytes = 16 << 20;
};

struct HttpGetResult {
  int status = 0;
  /// By lower-case name; of a repeated header the last. Values that are not ASCII are left out.
  std::map<std::string, std::string> headers;
  std::string body;
};

/// The error of an answer that began and broke off: "net_timeout" when the time ran out,
/// "net_error" when the connection ended. Its detail says that the body did not arrive whole.
CoreError broken_answer_error(bool timed_out);
/// Whether the error is one of those: unlike an address that does not answer, this one gave
/// something that must not pass for a document, not even an empty one.
bool is_broken_answer(const CoreError& error);

/// The core's plain GET: through the pre-proxy when it is up, otherwise direct. Any status is a
/// success, an answer that broke off is a `broken_answer_error`, and no answer is "net_error".
/// Thread-safe.
class CoreHttp {
 public:
  CoreHttp(const Settings& settings, const PreProxy& pre_proxy)
      : settings_(settings), pre_proxy_(pre_proxy) {}

  /// The body as text, with U+FFFD in place of bytes that are not UTF-8.
  Result<HttpGetResult> simple_http_get(const std::string& url,
                                        const HttpGetOptions& options = {}) const;

  /// The body as it came.
  Result<HttpGetResult> simple_http_get_bytes(const std::string& url,
                                              const HttpGetOptions& options = {}) const;

 private:
  Result<HttpGetResult> resilient_http_request(std::string_view operation, const std::string& url,
                                               const HttpGetOptions& options) const;

  const Settings& settings_;
  const PreProxy& pre_proxy_;
};

}  // namespace nimbo
