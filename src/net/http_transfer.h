#pragma once

// The libcurl side of net/http.h.

#include <curl/curl.h>

#include <memory>

#include "net/http.h"

namespace nimbo {

/// Sets libcurl up, the first time.
void init_curl();

/// Runs transfers, one at a time, and keeps their connections open for the next. One thread uses it
/// at a time; the HTTP client hands idle channels on.
class HttpChannel {
 public:
  HttpChannel();

  /// `cookie_jar` may be null.
  HttpResult perform(const HttpRequest& request, const HttpSink& sink, CURLSH* cookie_jar,
                     std::stop_token stop);

 private:
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi_;
};

}  // namespace nimbo
