#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nimbo {

/// Why a request produced no usable answer.
enum class NetErrorKind : uint8_t {
  Timeout,
  ConnRefused,
  SendFailed,
  TooManyRedirects,
  DecodeFailed,
  HttpStatus,
  CdnBlocked,    ///< A web page came where JSON was due.
  RedirectLoop,  ///< A redirect leads back to the address that was asked.
  Redirect,      ///< A redirect that was not followed.
  Other,
};

/// The failure of a panel operation. panel/error_keys.h turns it into a `CoreError`.
struct PanelError {
  enum class Kind : uint8_t {
    AuthFailed,       ///< The panel rejected the credentials or the session.
    Api,              ///< The panel answered, and refused.
    Network,          ///< No usable answer came.
    EndpointFailure,  ///< This address is failing; another one may serve.
    NotSupported,     ///< This kind of panel lacks the operation that `message` names.
    InvalidResponse,  ///< The answer is unreadable or lacks something required.
  };

  Kind kind = Kind::Api;
  std::string message = {};                     ///< Mostly the panel's own words, and often empty.
  NetErrorKind net_kind = NetErrorKind::Other;  ///< Of `Network` and `EndpointFailure`.
  int redirect_status = 0;                      ///< Of `NetErrorKind::Redirect`.

  static PanelError auth_failed(std::string_view message = {});
  static PanelError api(std::string_view message = {});
  static PanelError network(NetErrorKind kind);
  static PanelError redirect(int status);
  static PanelError endpoint_failure(std::string_view message = {});
  static PanelError not_supported(std::string_view operation);
  static PanelError invalid_response(std::string_view message);

  /// Such as "Network error: Redirect(302)". Fit for a log line.
  std::string to_string() const;

  bool operator==(const PanelError&) const = default;
};

template <typename T>
using PanelResult = Result<T, PanelError>;

}  // namespace nimbo
