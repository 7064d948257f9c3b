#include "base/digest.h"

// The EVP interface would first load OpenSSL's providers, which costs more than a whole poll.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <bit>

#include "base/bytes.h"
#include "base/encoding.h"

namespace nimbo {
namespace {

class SipState {
 public:
  void absorb(uint64_t word) {
    v3_ ^= word;
    round();
    v0_ ^= word;
  }

  uint64_t finish() {
    v2_ ^= 0xFF;
    for (int i = 0; i < 3; ++i) round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  static void mix(uint64_t& sum, uint64_t& rotated, int bits) {
    sum += rotated;
    rotated = std::rotl(rotated, bits) ^ sum;
  }

  void round() {
    mix(v0_, v1_, 13);
    v0_ = std::rotl(v0_, 32);
    mix(v2_, v3_, 16);
    mix(v0_, v3_, 21);
    mix(v2_, v1_, 17);
    v2_ = std::rotl(v2_, 32);
  }

  uint64_t v0_ = 0x736f6d6570736575;
  uint64_t v1_ = 0x646f72616e646f6d;
  uint64_t v2_ = 0x6c7967656e657261;
  uint64_t v3_ = 0x7465646279746573;
};

uint64_t little_endian_word(std::string_view bytes) {
  uint64_t word = 0;
  for (size_t i = 0; i < bytes.size(); ++i) word |= uint64_t{uint8_t(bytes[i])} << 8 * i;
  return word;
}

}  // namespace

Sha256::Sha256() : state_(std::make_unique<SHA256_CTX>()) { SHA256_Init(state_.get()); }

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  SHA256_Update(state_.get(), bytes.data(), bytes.size());
}

std::string Sha256::finish() {
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256_Final(writable_bytes(digest), state_.get());
  return digest;
}

std::string sha256(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish();
}

std::string sha256_hex(std::string_view bytes) { return hex_encode(sha256(bytes)); }

std::string sha256_hex16(std::string_view bytes) { return sha256_hex(bytes).substr(0, 16); }

uint64_t siphash13(std::string_view bytes) {
  const uint64_t size = bytes.size();
  SipState state;
  for (; bytes.size() >= 8; bytes.remove_prefix(8))
    state.absorb(little_endian_word(bytes.substr(0, 8)));
  state.absorb(little_endian_word(bytes) | size << 56);
  return state.finish();
}

}  // namespace nimbo
