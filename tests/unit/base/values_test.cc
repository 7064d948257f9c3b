#include "base/clock.h"
#include "base/ip_address.h"
#include "base/modes.h"
#include "base/version.h"
#include "support/assertions.h"

namespace nimbo {
namespace {

TEST(Version, ComparesPartsAsNumbers) {
  const std::pair<const char*, const char*> kEqual[] = {
      {" v2.3 ", "V2.3.0"}, {"1.2.3-beta", "1.2.3"}, {"1.x", "1"},
      {"vv1", ""},          {"1.+2", "1.2"},         {"1.18446744073709551616", "1"}};
  for (const auto& [a, b] : kEqual) EXPECT_TRUE(compare_versions(a, b) == 0) << a;
  EXPECT_TRUE(compare_versions("2.9", "2.10") < 0);
  EXPECT_TRUE(compare_versions("1.2.3-beta.4", "1.2.3") > 0);
}

TEST(IpAddress, ReadsARangeWithAPort) {
  EXPECT_EQ(parse_cidr_port("192.0.2.1:3306"), (CidrPort{"192.0.2.1/32", 3306}));
  EXPECT_EQ(parse_cidr_port("[2001:DB8:0::/32]:443"), (CidrPort{"2001:db8::/32", 443}));
  for (const char* bad : {"192.0.2.1", "2001:db8::1:53", "[192.0.2.1]:1", "192.0.2.0/33:1",
                          "192.0.2.0/+24:1", "192.0.2.1:+80", "192.0.2.1:65536", "a.test:1"}) {
    EXPECT_EQ(parse_cidr_port(bad), std::nullopt) << bad;
  }
  EXPECT_TRUE(is_ip_literal("[::1]:53"));
  EXPECT_FALSE(is_ip_literal(" 192.0.2.1"));
}

TEST(Modes, EachIsAsLenientAsItsStoredFormsNeed) {
  EXPECT_EQ(parse_run_mode(" Fake_IP_Mix "), RunMode::FakeIpMix);
  EXPECT_EQ(parse_run_mode("redirhost"), RunMode::RedirHost);
  EXPECT_EQ(parse_run_mode("tun"), std::nullopt);
  EXPECT_EQ(parse_proxy_mode("GLOBAL"), ProxyMode::Global);
  EXPECT_EQ(parse_proxy_mode(" direct"), ProxyMode::Rule);
  EXPECT_EQ(parse_warp_mode("warp_in_warp"), WarpMode::WarpInWarp);
  EXPECT_EQ(parse_remote_rule_mode(" REPLACEALL"), RemoteRuleMode::ReplaceAll);
}

TEST(CivilTime, ReachesPast2038) {
  const CivilTime time = to_civil_time(4'107'513'600, kChinaOffset);
  EXPECT_EQ(time.to_string(), "2100-03-01 00:00:00");
  EXPECT_EQ(to_unix_seconds(time, kChinaOffset), 4'107'513'600);
  EXPECT_EQ(to_civil_time(INT64_MAX, kChinaOffset).year, 9999);
  EXPECT_FALSE(is_valid(CivilTime{.year = 2100, .month = 2, .day = 29}));
}

}  // namespace
}  // namespace nimbo
