#pragma once

// Copies of texts that are fit for a log line, an event or a report. Redact first, then cut.

#include <span>
#include <string>
#include <string_view>

namespace nimbo {

inline constexpr std::string_view kRedacted = "<redacted>";

/// Masks "user:password@", the token after "/link/", "/sub/" or "/subscribe/", and the values of
/// sensitive `key=value` pairs. A token in any other place stays: see `redact_url_path`.
std::string redact_url(std::string_view url);

/// Keeps only the scheme, host and port: "https://example.com/<redacted>". A subdomain that may be
/// a token is masked too.
std::string redact_url_path(std::string_view url);

/// Masks the values of sensitive keys, and of `more_keys`, in JSON, YAML or "key: value" lines.
std::string redact_key_values(std::string_view text,
                              std::span<const std::string_view> more_keys = {});

/// Passes the http(s) addresses in free text through `mask_url`, and e-mail addresses through
/// `mask_email`.
std::string redact_text(std::string_view text,
                        std::string (*mask_url)(std::string_view) = redact_url);

/// "someone@example.com" gives "som***@example.com"; what is no address gives "***".
std::string mask_email(std::string_view address);

}  // namespace nimbo
