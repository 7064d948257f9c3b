#pragma once

// Signing in to an SSPanel, and making requests as the signed-in user.

#include <optional>
#include <string>
#include <string_view>

#include "base/json_fwd.h"
#include "net/http.h"
#include "panel/panel_client.h"

namespace nimbo {

/// The session's token: the cookie text or, when the panel set no session cookie, the encoded
/// credentials.
PanelResult<std::string> sspanel_login(const PanelClientOptions& options,
                                       const PanelCredentials& credentials);

/// The document at `path`, once its "ret" has said that it is a success. A session of encoded
/// credentials signs in again first, every time. `operation` names the caller in the log.
PanelResult<Json> sspanel_get(const PanelClientOptions& options, const Session& session,
                              std::string_view path, std::string_view operation);

/// The session cookies among those that an answer sets, as the value of a Cookie header.
std::optional<std::string> extract_session_cookie(const HttpHeaders& headers);

}  // namespace nimbo
