#include "storage/cipher.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/operator_values.h"
#include "base/text.h"
#include "base/utf8.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_config::crypto"};

constexpr std::string_view kPlainBeginnings[] = {
    "<", "[", "{", "#", "---", "proxies:", "mixed-port:", "port:", "dns:", "rules:"};

TextResult<std::string> decipher(std::string_view text) {
  const std::optional<std::string> encrypted = base64_decode(trim(text));
  if (!encrypted) return fail("invalid Base64");
  TextResult<std::string> plain = aes_cbc_decrypt(*encrypted, operator_storage_key());
  // Under a wrong key one padding in 256 looks right.
  if (plain && !is_utf8(*plain)) return fail("not UTF-8");
  return plain;
}

}  // namespace

TextResult<std::string> encrypt_for_storage(std::string_view plain) {
  const TextResult<std::string> encrypted = aes_cbc_encrypt(plain, operator_storage_key());
  if (encrypted) return base64_encode(*encrypted);
  LOG_ERROR(kLog, "[Crypto] encrypt_for_storage 失败 plain_len={} err={}", plain.size(),
            encrypted.error());
  return encrypted;
}

std::string decrypt_for_storage(std::string_view stored) {
  if (looks_like_plain_text(stored)) return std::string(stored);
  if (TextResult<std::string> plain = decipher(stored)) return *std::move(plain);
  LOG_WARN(kLog, "[Crypto] decrypt_for_storage: 密文解密失败,返回空串避免污染调用方 in_len={}",
           stored.size());
  return {};
}

std::string decrypt_content(std::string_view text) {
  if (looks_like_plain_text(text)) return std::string(text);
  TextResult<std::string> plain = decipher(text);
  if (plain) return *std::move(plain);
  LOG_DEBUG(kLog, "[Crypto] 解密失败,原样返回 in_len={} err={}", text.size(), plain.error());
  return std::string(text);
}

bool looks_like_plain_text(std::string_view text) {
  text = trim_start(text);
  return text.empty() || std::ranges::any_of(kPlainBeginnings, [&](std::string_view beginning) {
           return text.starts_with(beginning);
         });
}

}  // namespace nimbo
