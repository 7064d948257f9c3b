#include "config/custom_exit.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace nimbo {
namespace {

std::optional<CustomExit> read_exit(std::string_view json) {
  return CustomExit::from_json(parse_json(json).value());
}

TEST(CustomExit, NeedsAKindAServerAndAPort) {
  const auto exit = read_exit(R"({"type":"warp","server":"e","port":1,"enabled":false,
                                  "local_address":["10.0.0.1"],"reserved":[1,2,300],"mtu":1400})");
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->exit_type, ExitType::WireGuard);
  EXPECT_FALSE(exit->enabled);
  EXPECT_EQ(exit->local_address.size(), 1);
  EXPECT_EQ(exit->reserved, std::nullopt);
  EXPECT_EQ(exit->mtu, 1400);

  for (const char* json :
       {"[]", R"({"type":"ftp","server":"e","port":1})", R"({"type":"http","server":" ","port":1})",
        R"({"type":"http","server":"e","port":65536})"}) {
    EXPECT_FALSE(read_exit(json)) << json;
  }
}

}  // namespace
}  // namespace nimbo
