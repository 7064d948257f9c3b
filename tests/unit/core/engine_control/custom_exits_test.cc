#include "core/engine_control/custom_exits.h"

#include "base/files.h"
#include "support/assertions.h"
#include "support/temp_dir.h"

namespace nimbo {
namespace {

std::string store(std::string_view server,
                  std::string_view rest = R"("selected":0,"enabled":true)") {
  return fmt::format(R"({{"list":[{{"type":"socks5","server":"{}","port":1}}],{}}})", server, rest);
}

std::string chosen_server(const std::string& dir) {
  return load_custom_exits(dir).exit.value_or(CustomExit{}).server;
}

TEST(CustomExits, APlainFileMovesIntoTheEncryptedStore) {
  const TempDir dir;
  const std::string plain = dir.write("custom_exits.json", store("exit.example.com"));

  EXPECT_EQ(chosen_server(dir.path("mihomo")), "exit.example.com");
  EXPECT_FALSE(path_exists(plain));
  EXPECT_FALSE(read_file(custom_exits_store_path(dir.path())).value().contains("example"));
}

TEST(CustomExits, TheFirstEnginesFileIsCopied) {
  const TempDir dir;
  dir.write("mihomo/custom_exits.json", store("second"));
  const std::string first = dir.write("xray/custom_exits.json", store("first"));

  EXPECT_EQ(chosen_server(dir.path()), "first");
  EXPECT_TRUE(path_exists(first));
}

TEST(CustomExits, NoneIsChosenWithoutTheSwitchAndAGoodIndex) {
  for (const char* rest :
       {R"("selected":0)", R"("selected":-1,"enabled":true)", R"("selected":1,"enabled":true)",
        R"("selected":"0","enabled":true)", "x"}) {
    const TempDir dir;
    dir.write("custom_exits.json", store("server", rest));
    EXPECT_EQ(chosen_server(dir.path()), "") << rest;
  }
}

}  // namespace
}  // namespace nimbo
