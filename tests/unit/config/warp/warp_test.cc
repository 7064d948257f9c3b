#include <gmock/gmock.h>

#include "base/files.h"
#include "config/warp/warp_registration.h"
#include "storage/store_names.h"
#include "support/log_capture.h"
#include "support/outsized.h"
#include "support/temp_dir.h"

namespace nimbo {
namespace {

using testing::Contains;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

const WarpConfig kAccount{"private", "public", "peer",      "v4", "",
                          "end",     2408,     {1, 2, 255}, "id", "token"};

TEST(Warp, ReadsClientIds) {
  const std::pair<const char*, std::vector<uint8_t>> cases[] = {
      {"AQID", {1, 2, 3}},       {"////", {255, 255, 255}},      {"010203", {1, 2, 3}},
      {"0x0x010203", {1, 2, 3}}, {"0x1FFFFFF", {255, 255, 255}}, {"0X010203", {0, 0, 0}},
      {"AQIDBA==", {0, 0, 0}},   {"100000001", {0, 0, 0}},       {"", {0, 0, 0}},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(parse_client_id(text), bytes) << text;
}

std::string answer(const std::string& addresses, const std::string& peers) {
  return R"({"config": {"interface": {"addresses": )" + addresses + R"(}, "peers": )" + peers +
         "}}";
}

TEST(Warp, FillsInWhatAnAnswerLeavesOut) {
  const auto bare = parse_warp_registration(answer("{}", R"([{"publicKey": " k"}])")).value();
  EXPECT_EQ(bare.address_v4, "172.16.0.2/32");
  EXPECT_EQ(bare.address_v6, "");
  EXPECT_EQ(bare.peer_public_key, " k");

  const auto full = parse_warp_registration(answer(R"({"v4": "10.0.0.1/8", "v6": "fd00::1"})",
                                                   R"([{"public_key": "k"}])"))
                        .value();
  EXPECT_EQ(full.address_v4, "10.0.0.1/8");
  EXPECT_EQ(full.address_v6, "fd00::1/128");
}

TEST(Warp, NamesWhatAnAnswerLacks) {
  const std::string no_key = "WARP 注册响应缺少 peer public_key";
  const std::pair<std::string, std::string> cases[] = {
      {"<html>", "解析响应 JSON 失败: "},
      {"[]", "响应中缺少 config 字段"},
      {R"({"config": {}})", "响应中缺少 config.interface"},
      {R"({"config": {"interface": {}}})", "响应中缺少 addresses"},
      {answer("{}", "{}"), "响应中缺少 peers"},
      {answer("{}", "[]"), no_key},
      {answer("{}", "[1]"), no_key},
      {answer("{}", R"([{"public_key": " ", "publicKey": "k"}])"), no_key},
      {answer("{}", json_flood(20'000)), "解析响应 JSON 失败: document too large"},
      {answer("{}", json_padded(64 * kKiB)), "解析响应 JSON 失败: document over 64 KiB"},
  };
  for (const auto& [body, error] : cases) {
    const auto account = parse_warp_registration(body);
    EXPECT_THAT(account ? "" : account.error(), StartsWith(error));
  }
}

TEST(Warp, LogsAnOddAnswerWithoutItsSecrets) {
  const LogCapture log;
  EXPECT_FALSE(parse_warp_registration(answer(
      "{}", R"([{"endpoint": "shown", "token": "s3", "license": "s3", "client_id": "s3"}])")));
  EXPECT_THAT(log.text(), HasSubstr("shown"));
  EXPECT_THAT(log.text(), Not(HasSubstr("s3")));
}

TEST(Warp, KeepsTheTwoAccountsApartAndEncrypted) {
  const TempDir dir;
  ASSERT_TRUE(save_warp_config(dir.path(), kAccount));
  EXPECT_FALSE(load_warp2_config(dir.path()));
  ASSERT_TRUE(save_warp2_config(dir.path("mihomo"), kAccount));
  EXPECT_EQ(load_warp2_config(dir.path()), kAccount);
  EXPECT_THAT(dir.read(opaque_file_name(dir.path(), "warp2_cfg")), Not(HasSubstr("private")));
  EXPECT_THAT(save_warp2_config(dir.path("missing"), kAccount).error(),
              StartsWith("保存 WARP2 配置失败: "));
}

TEST(Warp, SetsAsideOnlyAFileThatItCannotRead) {
  const TempDir dir;
  dir.write(opaque_file_name(dir.path(), "warp2_cfg"), "garbage");
  ASSERT_TRUE(save_warp2_config(dir.path(), kAccount));
  ASSERT_TRUE(save_warp2_config(dir.path(), kAccount));
  EXPECT_THAT(dir.list(), Contains(HasSubstr(".bak.")).Times(1));
}

TEST(Warp, LoadsOldPlainFilesOnlyWhenWhole) {
  const auto load = [](const std::string& text) {
    const TempDir dir;
    dir.write("warp2_config.json", text);
    return load_warp2_config(dir.path());
  };
  const std::string values =
      R"(["private", "public", "peer", "v4", "", "end", 2408, [1, 2, 255], "id")";
  EXPECT_EQ(load(values + R"(, "token"])"), kAccount);
  EXPECT_FALSE(load(values + "]"));
  EXPECT_FALSE(load(values + R"(, "token", 1])"));
  EXPECT_FALSE(load(R"({"private_key": "k"})"));
  EXPECT_FALSE(load("garbage"));
}

}  // namespace
}  // namespace nimbo
