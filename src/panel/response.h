#pragma once

// Turns whatever came back from a panel into a JSON document or a `PanelError`.

#include <optional>
#include <string>
#include <string_view>

#include "base/json_fwd.h"
#include "net/http.h"
#include "panel/panel_error.h"
#include "panel/redirect.h"

namespace nimbo {

struct PanelAnswer {
  HttpResponse response;
  /// Why the body could not be read. Only the status and the address are known then.
  std::optional<std::string> body_error = {};
};

/// Judges an answer by its status and body. One that is no success is also recorded for the next
/// error report. `user_agent` is for the log.
PanelResult<Json> process_response(std::string_view user_agent, const PanelAnswer& answer,
                                   Repeatable repeatable);

/// Judges a request that got no answer.
PanelError classify_transport_error(std::string_view url, const HttpError& error);

}  // namespace nimbo
