#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct SHA256state_st;

namespace nimbo {

/// SHA-256 of data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();

  void update(std::string_view bytes);
  /// The 32 bytes of the digest. Call once.
  std::string finish();

 private:
  std::unique_ptr<SHA256state_st> state_;
};

std::string sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
/// The first 8 bytes of the digest, as 16 hexadecimal digits.
std::string sha256_hex16(std::string_view bytes);

/// SipHash-1-3 with an all-zero key; the same on every machine. For names, not for secrets.
uint64_t siphash13(std::string_view bytes);

}  // namespace nimbo
