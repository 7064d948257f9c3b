#include "log/log_record.h"

#include "base/encoding.h"
#include "base/operator_values.h"
#include "base/random.h"
#include "base/utf8.h"

namespace nimbo {
namespace {

// No Base64 digit, so a record is found even behind a torn one that has lost its line break.
constexpr char kRecordMark = '~';

}  // namespace

std::string encode_log_record(std::string_view text, LogForm form) {
  if (form == LogForm::Plain) return std::string(text) + '\n';
  const std::string nonce = random_bytes(kAesBlockSize);
  const auto encrypted = aes_ctr_apply(to_utf8_lossy(text), {operator_storage_key().key, nonce});
  return encrypted ? kRecordMark + base64_encode(nonce + *encrypted) + '\n' : "";
}

std::optional<std::string> decode_log_record(std::string_view line) {
  if (line.contains(' ')) return to_utf8_lossy(line);

  const std::string bytes = base64_decode(line.substr(line.rfind(kRecordMark) + 1)).value_or("");
  if (bytes.size() <= kAesBlockSize) return std::nullopt;
  const auto text = aes_ctr_apply(bytes.substr(kAesBlockSize),
                                  {operator_storage_key().key, bytes.substr(0, kAesBlockSize)});
  if (!text || !is_utf8(*text)) return std::nullopt;
  return *text;
}

}  // namespace nimbo
