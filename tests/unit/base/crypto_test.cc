#include "base/cipher.h"
#include "base/digest.h"
#include "base/encoding.h"
#include "base/random.h"
#include "base/run_program.h"
#include "support/assertions.h"

namespace nimbo {
namespace {

std::string openssl(std::vector<std::string> arguments, std::string_view input) {
  arguments.insert(arguments.begin(), "openssl");
  const ProgramOutput output = run_program(arguments, {.input = input, .timeout = 60s}).value();
  EXPECT_TRUE(output.status.success()) << output.err;
  return output.out;
}

TEST(Base64, RefusesWhatIsOutsideItsForm) {
  EXPECT_EQ(base64_decode("/+8="), "\xFF\xEF");
  for (const char* bad : {"/+8", "/+8==", "_-8=", "/+9=", "/ +8=", "A", "====", "AA==AAAA"}) {
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(base64_decode("/+9=", {.allow_trailing_bits = true}), "\xFF\xEF");
  EXPECT_EQ(base64_encode("\xFF\xEF", {.url_safe = true, .padding = Base64Padding::Absent}), "_-8");
  EXPECT_EQ(base64_decode_lenient("_+\r\n9"), "\xFF\xEF");
}

TEST(Crypto, AgreesWithTheOpensslTool) {
  const std::string iv(kAesBlockSize, '\xFF');  // The counter wraps at once.
  const std::pair<size_t, size_t> kKeyAndTextSizes[] = {{16, 1}, {24, 32}, {32, 1001}};
  for (const auto& [key_size, text_size] : kKeyAndTextSizes) {
    const std::string key = random_bytes(key_size);
    const std::string plain = random_bytes(text_size);
    const auto enc = [&](std::string_view mode) {
      const std::string cipher = fmt::format("-aes-{}-{}", key.size() * 8, mode);
      return openssl({"enc", cipher, "-K", hex_encode(key), "-iv", hex_encode(iv)}, plain);
    };

    EXPECT_EQ(aes_cbc_encrypt(plain, {key, iv}).value(), enc("cbc"));
    EXPECT_EQ(aes_cbc_decrypt(enc("cbc"), {key, iv}).value(), plain);
    EXPECT_EQ(aes_ctr_apply(plain, {key, iv}).value(), enc("ctr"));
    EXPECT_EQ(sha256(plain), openssl({"dgst", "-sha256", "-binary"}, plain));
    EXPECT_EQ(base64_encode(plain), openssl({"base64", "-A"}, plain));
    EXPECT_EQ(base64_decode(base64_encode(plain)), plain);

    const std::string mac =
        openssl({"mac", "-binary", "-macopt", "hexkey:" + std::string(32, '0'), "-macopt", "size:8",
                 "-macopt", "c-rounds:1", "-macopt", "d-rounds:3", "SIPHASH"},
                plain);
    EXPECT_EQ(fmt::format("{:016x}", siphash13(plain)),
              hex_encode(std::string(mac.rbegin(), mac.rend())));
  }
}

TEST(Cipher, RefusesBadSizesAndAnotherKey) {
  const std::string key(32, 'k'), iv(16, 'i');
  const std::string encrypted = aes_cbc_encrypt("text", {key, iv}).value();
  EXPECT_EQ(outcome(aes_cbc_encrypt("text", {"", iv})), "invalid key length 0");
  EXPECT_EQ(outcome(aes_ctr_apply("text", {key, "short"})), "invalid IV length 5");
  EXPECT_EQ(outcome(aes_cbc_decrypt(encrypted.substr(1), {key, iv})),
            "invalid ciphertext length 15");
  EXPECT_EQ(outcome(aes_cbc_decrypt(encrypted, {std::string(32, 'x'), iv})), "invalid padding");
}

TEST(Random, MakesVersion4Uuids) {
  EXPECT_THAT(
      random_uuid(),
      testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
}

}  // namespace
}  // namespace nimbo
