#pragma once

// AES under a key of 16, 24 or 32 bytes and an IV of 16; other sizes are an error.
// These calls do not initialise OpenSSL's providers, so a poll can afford them.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nimbo {

inline constexpr size_t kAesBlockSize = 16;

struct AesKey {
  std::string_view key;
  std::string_view iv;
};

/// CBC with PKCS#7 padding.
TextResult<std::string> aes_cbc_encrypt(std::string_view plain, AesKey secret);
TextResult<std::string> aes_cbc_decrypt(std::string_view encrypted, AesKey secret);

/// CTR, with the IV as the first big-endian counter. It is its own inverse.
TextResult<std::string> aes_ctr_apply(std::string_view bytes, AesKey secret);

}  // namespace nimbo
