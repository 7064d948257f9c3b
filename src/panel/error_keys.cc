#include "panel/error_keys.h"

#include <utility>

#include "log/errors.h"

namespace nimbo {
namespace {

std::string_view net_error_key(NetErrorKind kind) {
  switch (kind) {
    case NetErrorKind::Timeout:
      return "net_timeout";
    case NetErrorKind::ConnRefused:
      return "net_unreachable";
    case NetErrorKind::SendFailed:
      return "net_send_failed";
    case NetErrorKind::TooManyRedirects:
      return "net_too_many_redirects";
    case NetErrorKind::DecodeFailed:
      return "panel_bad_response";
    case NetErrorKind::CdnBlocked:
      return "net_cdn_blocked";
    case NetErrorKind::RedirectLoop:
      return "net_redirect_loop";
    case NetErrorKind::HttpStatus:
    case NetErrorKind::Redirect:
    case NetErrorKind::Other:
      return "net_error";
  }
  std::unreachable();
}

CoreError core_error_with_detail(std::string_view code, std::string_view message) {
  return {.code = std::string(code), .detail = sanitize_error_detail(message)};
}

}  // namespace

CoreError panel_error_to_core_error(std::string_view fallback_key, const PanelError& error) {
  using enum PanelError::Kind;
  switch (error.kind) {
    case AuthFailed:
      return core_error_with_detail("panel_auth_invalid", error.message);
    case Api:
      return core_error_with_detail(fallback_key, error.message);
    case Network:
      if (error.net_kind == NetErrorKind::Redirect) {
        return core_error_with_params("net_http_status", {std::to_string(error.redirect_status)});
      }
      return core_error_new(net_error_key(error.net_kind));
    case EndpointFailure:
      return core_error_with_detail(net_error_key(error.net_kind), error.message);
    case NotSupported:
      return core_error_new("panel_not_supported");
    case InvalidResponse:
      return internal_error("panel_bad_response", error.message);
  }
  std::unreachable();
}

CoreError login_error_to_core_error(const PanelError& error) {
  using enum PanelError::Kind;
  if (error.kind == AuthFailed || error.kind == Api) {
    if (const auto key = classify_panel_message(error.message)) return core_error_new(*key);
  }
  if (error.kind == AuthFailed) return core_error_with_detail("panel_auth_rejected", error.message);
  return panel_error_to_core_error("panel_login_failed", error);
}

}  // namespace nimbo
