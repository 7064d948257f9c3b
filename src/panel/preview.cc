#include "panel/preview.h"

#include <re2/re2.h>

#include "base/json.h"
#include "base/redact.h"
#include "base/utf8.h"

namespace nimbo {
namespace {

// Cutting this far ahead of redaction is safe: a secret is known by what stands before it.
constexpr size_t kMaxRedactedBytes = 16 << 10;

constexpr std::string_view kSecretMembers[] = {
    "subscribe_url", "passwd", "ssrSubToken", "subToken", "sub_token", "subInfo", "auth_identifier",
};

}  // namespace

std::string redact_answer(std::string_view text) {
  // An address goes whole, as even its host can be a token. PHP writes "/" as "\/".
  static const RE2 kAddress(R"([A-Za-z][A-Za-z0-9+.-]*:(\\*/){2}[^\s"]*)");
  std::string redacted =
      redact_key_values(to_utf8_lossy(text.substr(0, kMaxRedactedBytes)), kSecretMembers);
  RE2::GlobalReplace(&redacted, kAddress, kRedacted);
  return redact_text(redacted);
}

std::string preview_chars(std::string_view text, size_t max_chars) {
  return std::string(take_chars(redact_answer(text), max_chars));
}

std::string preview_bytes(std::string_view text, size_t max_bytes) {
  return std::string(truncate_at_char_boundary(redact_answer(text), max_bytes));
}

std::string response_preview(const Json& document) {
  return "head=" + preview_chars(dump_json(document), 300);
}

}  // namespace nimbo
