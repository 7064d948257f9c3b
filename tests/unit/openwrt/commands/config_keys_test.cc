#include "openwrt/commands/config_keys.h"

#include "support/assertions.h"

namespace nimbo {
namespace {

TEST(ParsePort, TakesOnlyPorts) {
  EXPECT_EQ(parse_port(" 8080 "), 8080);
  EXPECT_EQ(parse_port("+53"), 53);
  EXPECT_EQ(outcome(parse_port("0")), "port must be > 0");
  for (const std::string text : {"65536", "-1", "+", "++1", "", " 80a", "000080"}) {
    EXPECT_EQ(outcome(parse_port(text)), "invalid port: " + text);
  }
}

}  // namespace
}  // namespace nimbo
