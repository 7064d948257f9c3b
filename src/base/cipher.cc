#include "base/cipher.h"

// The EVP interface would first load OpenSSL's providers, which costs more than a whole poll.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/aes.h>
#include <openssl/modes.h>

#include "base/bytes.h"
#include "base/format.h"

namespace nimbo {
namespace {

TextResult<AES_KEY> expand_key(AesKey secret, int direction) {
  if (secret.iv.size() != kAesBlockSize) {
    return fail(fmt::format("invalid IV length {}", secret.iv.size()));
  }
  const auto expand = direction == AES_ENCRYPT ? AES_set_encrypt_key : AES_set_decrypt_key;
  AES_KEY schedule;
  if (secret.key.size() > 32 ||
      expand(unsigned_bytes(secret.key), int(secret.key.size()) * 8, &schedule) != 0) {
    return fail(fmt::format("invalid key length {}", secret.key.size()));
  }
  return schedule;
}

TextResult<std::string> run_cbc(std::string blocks, AesKey secret, int direction) {
  const AES_KEY schedule = TRY(expand_key(secret, direction));
  std::string chain(secret.iv);
  AES_cbc_encrypt(writable_bytes(blocks), writable_bytes(blocks), blocks.size(), &schedule,
                  writable_bytes(chain), direction);
  return blocks;
}

void encrypt_block(const unsigned char* in, unsigned char* out, const void* schedule) {
  AES_encrypt(in, out, static_cast<const AES_KEY*>(schedule));
}

}  // namespace

TextResult<std::string> aes_cbc_encrypt(std::string_view plain, AesKey secret) {
  const size_t padding = kAesBlockSize - plain.size() % kAesBlockSize;
  std::string blocks;
  blocks.reserve(plain.size() + padding);
  blocks.append(plain).append(padding, char(padding));
  return run_cbc(std::move(blocks), secret, AES_ENCRYPT);
}

TextResult<std::string> aes_cbc_decrypt(std::string_view encrypted, AesKey secret) {
  if (encrypted.empty() || encrypted.size() % kAesBlockSize != 0) {
    return fail(fmt::format("invalid ciphertext length {}", encrypted.size()));
  }
  std::string plain = TRY(run_cbc(std::string(encrypted), secret, AES_DECRYPT));
  const size_t padding = static_cast<unsigned char>(plain.back());
  if (padding == 0 || padding > kAesBlockSize ||
      !plain.ends_with(std::string(padding, char(padding)))) {
    return fail("invalid padding");
  }
  plain.resize(plain.size() - padding);
  return plain;
}

TextResult<std::string> aes_ctr_apply(std::string_view bytes, AesKey secret) {
  const AES_KEY schedule = TRY(expand_key(secret, AES_ENCRYPT));
  std::string result(bytes.size(), '\0');
  std::string counter(secret.iv);
  unsigned char key_stream[kAesBlockSize] = {};
  unsigned int used = 0;
  CRYPTO_ctr128_encrypt(unsigned_bytes(bytes), writable_bytes(result), bytes.size(), &schedule,
                        writable_bytes(counter), key_stream, &used, encrypt_block);
  return result;
}

}  // namespace nimbo
