#include "storage/path_cipher.h"

#include "base/cipher.h"
#include "base/encoding.h"
#include "base/random.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_config::crypto"};

std::unexpected<std::string> refuse(std::string reason) {
  LOG_ERROR(kLog, "[Crypto] {}", reason);
  return fail(std::move(reason));
}

}  // namespace

std::string random_iv_hex() { return hex_encode(random_bytes(kAesBlockSize / 2)); }

TextResult<std::string> encrypt_path(std::string_view path, std::string_view key,
                                     std::string_view iv, std::string_view middleware_path) {
  LOG_INFO(kLog, "[Crypto] encrypt_path 开始 path=<{} 字节> middleware={} key_len={} iv_len={}",
           path.size(), middleware_path, key.size(), iv.size());
  if (iv.size() != kAesBlockSize)
    return refuse(fmt::format("中间件 IV 必须是 16 字节，实际 {}", iv.size()));
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
    return refuse(fmt::format("中间件 key 必须是 16 / 24 / 32 字节，实际 {}", key.size()));
  }

  const std::string encrypted = TRY(aes_cbc_encrypt(path, {key, iv}));
  std::string hidden = fmt::format("{}/{}", middleware_path,
                                   base64_encode(base64_encode(encrypted), {.url_safe = true}));
  LOG_INFO(kLog, "[Crypto] encrypt_path 成功 path=<{} 字节> encrypted_path=<{} 字节>", path.size(),
           hidden.size());
  return hidden;
}

}  // namespace nimbo
