#include "panel/panel_error.h"

#include <utility>

#include "base/format.h"
#include "panel/preview.h"

namespace nimbo {
namespace {

// In the order of `NetErrorKind`.
constexpr std::string_view kNetErrorNames[] = {
    "Timeout",    "ConnRefused", "SendFailed",   "TooManyRedirects", "DecodeFailed",
    "HttpStatus", "CdnBlocked",  "RedirectLoop", "Redirect",         "Other",
};
static_assert(std::size(kNetErrorNames) == std::to_underlying(NetErrorKind::Other) + 1);

std::string net_kind_text(const PanelError& error) {
  const std::string_view name = kNetErrorNames[std::to_underlying(error.net_kind)];
  if (error.net_kind != NetErrorKind::Redirect) return std::string(name);
  return fmt::format("{}({})", name, error.redirect_status);
}

}  // namespace

PanelError PanelError::auth_failed(std::string_view message) {
  return {Kind::AuthFailed, std::string(message)};
}

PanelError PanelError::api(std::string_view message) { return {Kind::Api, std::string(message)}; }

PanelError PanelError::network(NetErrorKind kind) {
  return {.kind = Kind::Network, .net_kind = kind};
}

PanelError PanelError::redirect(int status) {
  return {.kind = Kind::Network, .net_kind = NetErrorKind::Redirect, .redirect_status = status};
}

PanelError PanelError::endpoint_failure(std::string_view message) {
  return {Kind::EndpointFailure, std::string(message), NetErrorKind::HttpStatus};
}

PanelError PanelError::not_supported(std::string_view operation) {
  return {Kind::NotSupported, std::string(operation)};
}

PanelError PanelError::invalid_response(std::string_view message) {
  return {Kind::InvalidResponse, std::string(message)};
}

std::string PanelError::to_string() const {
  const std::string text = redact_answer(message);
  switch (kind) {
    case Kind::AuthFailed:
      return "Authentication failed: " + text;
    case Kind::Api:
      return "API error: " + text;
    case Kind::Network:
      return "Network error: " + net_kind_text(*this);
    case Kind::EndpointFailure:
      return fmt::format("Endpoint failure: {} ({})", net_kind_text(*this), text);
    case Kind::NotSupported:
      return "Feature not supported: " + text;
    case Kind::InvalidResponse:
      return "Invalid response: " + text;
  }
  std::unreachable();
}

}  // namespace nimbo
