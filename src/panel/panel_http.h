#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json_fwd.h"
#include "net/http.h"
#include "net/url.h"
#include "panel/middleware.h"
#include "panel/panel_client.h"
#include "panel/response.h"

namespace nimbo {

/// Sends the requests of one panel operation: it builds their addresses, adds the headers that all
/// of them carry, follows the safe redirects of a GET and classifies the answer. Paths begin with
/// "/". It must not outlive the options that it was made with.
class PanelHttpClient {
 public:
  /// At the options' own address, on a new transport that has no cookies yet.
  static PanelHttpClient for_login(const PanelClientOptions& options, std::string_view api_prefix);

  /// At the session's address, on the transport (connections and cookies) that this process keeps
  /// for that token and proxy. The token is not sent unless `set_token` says so.
  static PanelHttpClient for_session(const PanelClientOptions& options, const Session& session,
                                     std::string_view api_prefix);

  /// Sent bare as `Authorization`.
  void set_token(std::string token);
  /// Encrypts the paths from now on, when `config` names a usable middleware.
  void set_middleware(const MiddlewareConfig& config) { cipher_ = PathCipher::create(config); }
  /// Whatever is still unanswered by then times out.
  void set_deadline(Instant deadline) { deadline_ = deadline; }

  /// Without a trailing "/".
  const std::string& base_url() const { return base_url_; }

  PanelResult<Json> get(std::string_view path, const HttpHeaders& extra_headers = {}) const;
  /// With this cookie text in place of the token and of the transport's cookies.
  PanelResult<Json> get_with_cookie(std::string_view path, const std::string& cookie) const;

  PanelResult<Json> post_json(std::string_view path, const Json& body) const;
  PanelResult<Json> post_form(std::string_view path, const FormFields& fields) const;
  /// The answer itself, whatever its status, unless it is a redirect.
  PanelResult<PanelAnswer> post_form_raw(std::string_view path, const FormFields& fields) const;

 private:
  PanelHttpClient(const PanelClientOptions& options, std::string_view base_url,
                  std::string_view api_prefix, std::shared_ptr<HttpClient> transport);

  std::string build_url(std::string_view path) const;
  /// A GET with `headers` and then the common ones. `kind` names it in the log.
  HttpRequest new_request(std::string_view kind, std::string_view path, HttpHeaders headers) const;
  HttpRequest new_post(std::string_view kind, std::string_view path, HttpHeaders headers,
                       std::string body) const;
  void authorize(HttpRequest& request) const;

  PanelResult<PanelAnswer> send(HttpRequest request) const;
  PanelResult<Json> send_get(HttpRequest request) const;
  PanelResult<Json> send_post(HttpRequest request) const;

  const PanelClientOptions& options_;
  std::string base_url_;
  std::string api_prefix_;
  std::string user_agent_;
  std::shared_ptr<HttpClient> transport_;
  std::optional<std::string> token_;
  std::optional<PathCipher> cipher_;
  std::optional<Instant> deadline_;
};

}  // namespace nimbo
