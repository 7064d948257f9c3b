#include "panel/session.h"

#include "base/digest.h"
#include "base/json_record.h"
#include "base/text.h"
#include "base/utf8.h"
#include "log/errors.h"
#include "log/log.h"
#include "net/answer_limits.h"
#include "panel/preview.h"

namespace nimbo {

// Outside the anonymous namespace, where `RecordReader` would not find it.
static bool read_json(const Json& json, PanelType& out) {
  const auto type = parse_stored_panel_type(as_text(json).value_or(""));
  if (type) out = *type;
  return type.has_value();
}

namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::panel_client"};

constexpr std::string_view kSessionCookieMarkers[] = {"PHPSESSID=", "uid=", "key=", "email="};

JsonResult<Session> read_session(std::string_view text) {
  const Json json = TRY(parse_json(text, kSmallAnswerLimits, RepeatedKeys::Refuse));
  Session session;
  TRY(RecordReader(json)
          .required("token", session.token)
          .required("panel_url", session.panel_url)
          .required("panel_type", session.panel_type)
          .optional("api_prefix", session.api_prefix)
          .finish());
  return session;
}

}  // namespace

Result<Session> parse_session(std::string_view json) {
  return map_error(read_session(json), [&](const JsonError& error) {
    // Only in an object does a key say which value is the token.
    const bool has_keys = trim_start(json).starts_with('{');
    LOG_WARN(kLog, "[Panel] Session 解析失败 len={}b err={} head={}", json.size(), error,
             has_keys ? preview_chars(json, 120) : "***");
    return internal_error("config_session_parse_failed", error.to_string());
  });
}

Result<std::string> write_session(const Session& session) {
  const OrderedJson json{{"token", session.token},
                         {"panel_url", session.panel_url},
                         {"panel_type", stored_panel_type(session.panel_type)},
                         {"api_prefix", session.api_prefix}};
  // The writer would replace such bytes, and store a login that cannot work.
  if (!is_utf8(session.token) || !is_utf8(session.panel_url)) {
    return fail(internal_error("internal_serialize_failed", "the session is not UTF-8"));
  }
  return dump_json(json);
}

bool session_is_sspanel(const Json& session) {
  return parse_panel_type(text_at(session, "panel_type")) == PanelType::SSPanelMetron;
}

bool has_session_cookie_marker(std::string_view token) {
  return contains_any(token, kSessionCookieMarkers);
}

std::string token_owner_fingerprint(std::string_view token) {
  return sha256_hex16(fmt::format("token:{}", trim(token)));
}

}  // namespace nimbo
