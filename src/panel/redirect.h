#pragma once

#include <optional>
#include <string>

#include "net/http.h"
#include "panel/panel_error.h"

namespace nimbo {

/// Whether a request may be sent again without harm: a GET may, a POST may not.
enum class Repeatable : bool { No, Yes };

inline bool is_redirect(const HttpResponse& response) {
  return response.status >= 300 && response.status <= 399;
}

/// Where a redirect leads, when a request with credentials may follow it: to another page of the
/// same host or of a subdomain, never from https to http, and not to the login page.
std::optional<std::string> followable_redirect(const HttpResponse& response);

/// What a redirect that was not followed means: a loop, an expired login or a plain failure.
PanelError classify_redirect(const HttpResponse& response, Repeatable repeatable);

}  // namespace nimbo
