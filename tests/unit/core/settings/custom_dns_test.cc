#include "core/settings/custom_dns.h"

#include "support/assertions.h"

namespace nimbo {
namespace {

TEST(CustomDns, JoinsTheParts) {
  EXPECT_EQ(format_custom_dns(" 192.0.2.1 ", "tls", 853), "tls://192.0.2.1:853");
  EXPECT_EQ(format_custom_dns("192.0.2.1", "https", 853), "https://192.0.2.1/dns-query");
  EXPECT_EQ(format_custom_dns("192.0.2.1", "udp", {}), "192.0.2.1");
}

TEST(CustomDns, SeesAPortThatWouldMeltIntoAnIpv6Address) {
  EXPECT_TRUE(needs_ipv6_brackets(" 2001:db8::1", "udp", 53));
  EXPECT_FALSE(needs_ipv6_brackets("2001:db8::1", "udp", {}));
  EXPECT_FALSE(needs_ipv6_brackets("[2001:db8::1]", "udp", 53));
}

TEST(CustomDns, NamesTheFirstFault) {
  using enum DnsAddrCheck::Outcome;
  const std::pair<const char*, DnsAddrCheck> cases[] = {
      {" TLS://a_b.example:+853/x?y ", {Valid}},
      {"2001:db8::1:53", {Valid}},
      {"[2001:db8::1]:65535", {Valid}},
      {"a.example:", {Valid}},
      {" ", {AddrEmpty}},
      {"a,b", {AddrHasSpace}},
      {"a\u3000b", {AddrHasSpace}},
      {"DoH://a", {BadScheme, "doh"}},
      {"https:///dns-query", {NoHost}},
      {":53", {NoHost}},
      {"[::1", {Ipv6NoBracket}},
      {"[192.0.2.1]", {BadIpv6, "192.0.2.1"}},
      {"[::1]53", {Ipv6Format}},
      {"tcp://2001:db8::1", {Ipv6NeedBracket}},
      {"me@a:53", {HostBadChar, "me@a"}},
      {"a:0", {BadPort, "0"}},
      {"[::1]:65536", {BadPort, "65536"}},
  };
  for (const auto& [text, check] : cases) EXPECT_EQ(parse_custom_dns(text), check) << text;
}

}  // namespace
}  // namespace nimbo
