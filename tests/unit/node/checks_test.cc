#include "node/checks.h"

#include "support/assertions.h"

namespace nimbo {
namespace {

TEST(NodeChecks, UnusableServersAndNone) {
  for (const char* server : {" ", " LocalHost ", "::"}) EXPECT_TRUE(is_unusable_server(server, 1));
  EXPECT_TRUE(is_unusable_server("example.com", 0));
  EXPECT_FALSE(is_unusable_server("127.0.0.2", 1));
  EXPECT_EQ(text_unless_none(" None "), std::nullopt);
  EXPECT_EQ(text_unless_none(" nonesuch "), "nonesuch");
}

TEST(NodeChecks, VlessEncryption) {
  const auto check = [](std::string_view rest, bool for_xray = false) {
    const std::string text = fmt::format(fmt::runtime(rest), fmt::arg("x", std::string(43, '_')),
                                         fmt::arg("kem", std::string(1579, '-')));
    return check_vless_encryption("mlkem768x25519plus." + text, for_xray);
  };
  for (const char* good : {"native.0rtt.{x}", "xorpub.1rtt.100-111-1111.75-0-111.{kem}.{x}",
                           "random.0rtt.{x}.1-2-3"}) {
    EXPECT_EQ(check(good), std::nullopt) << good;
  }
  for (const char* bad : {"native.0rtt", "fast.0rtt.{x}", "native.600s.{x}", "native.0rtt.1-2-3",
                          "native.0rtt.{x}AAAA", "native.0rtt.{x}=", "native.0rtt.pad.{x}"}) {
    EXPECT_NE(check(bad), std::nullopt) << bad;
  }
  EXPECT_NE(check("random.0rtt.{x}.1-2-3", true), std::nullopt);
  EXPECT_NE(check_vless_encryption(""), std::nullopt);
}

}  // namespace
}  // namespace nimbo
