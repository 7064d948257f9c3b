#pragma once

// What a log line or an error report may show of a panel's answer.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json_fwd.h"

namespace nimbo {

/// The text without secret members, addresses and e-mail addresses. Of a very long text only the
/// beginning is kept.
std::string redact_answer(std::string_view text);

/// The beginning of the redacted text.
std::string preview_chars(std::string_view text, size_t max_chars);
std::string preview_bytes(std::string_view text, size_t max_bytes);

/// "head=" and the first 300 characters of the redacted document.
std::string response_preview(const Json& document);

}  // namespace nimbo
