#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json_fwd.h"
#include "base/result.h"
#include "panel/panel_type.h"

namespace nimbo {

/// What a login yields and every later panel call starts from.
struct Session {
  /// A secret. The V2Board family and PPanel send it as `Authorization`. For SSPanel it is a cookie
  /// text or, when the panel set no session cookie, the Base64 of "e-mail:password".
  std::string token;
  std::string panel_url;  ///< Without a trailing "/".
  PanelType panel_type = PanelType::XBoard;
  std::optional<std::string> api_prefix;  ///< Nothing: the kind's own.

  bool operator==(const Session&) const = default;
};

/// Reads a stored session. Fails with "config_session_parse_failed".
Result<Session> parse_session(std::string_view json);

/// The stored form: one compact JSON object. Fails with "internal_serialize_failed".
Result<std::string> write_session(const Session& session);

/// Whether a session document, even one that `parse_session` refuses, names an SSPanel.
bool session_is_sspanel(const Json& session);

/// Whether an SSPanel token is a cookie text rather than encoded credentials.
bool has_session_cookie_marker(std::string_view token);

/// Names the owner of a token in 16 hexadecimal characters that do not give the token away.
std::string token_owner_fingerprint(std::string_view token);

}  // namespace nimbo
