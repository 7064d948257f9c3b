#include "resilience/config_fetcher.h"

#include "base/encoding.h"
#include "storage/cipher.h"
#include "support/assertions.h"
#include "support/http_server.h"

namespace nimbo {
namespace {

TEST(ConfigFetcher, UnwrapsThreeFormsAndPassesOnTheRest) {
  EXPECT_EQ(try_decrypt("\n {\"a\":1} \n"), "{\"a\":1}");
  EXPECT_EQ(try_decrypt(base64_encode(" [1] ") + "\n"), " [1] ");
  EXPECT_EQ(try_decrypt(*encrypt_for_storage("{\"a\":1}")), "{\"a\":1}");
  EXPECT_EQ(try_decrypt("eyJh\nIjoxfQ=="), "eyJh\nIjoxfQ==");
  EXPECT_EQ(try_decrypt(" 42 "), "42");
}

TEST(ConfigFetcher, TheFirstAddressWithAnyJsonWins) {
  HttpServer server;
  server.on("/page", HttpReply::ok("\n<!DOCTYPE html>"));
  server.on("/blank", HttpReply::ok(" \n"));
  server.on("/cut", HttpReply::cut_off("{}"));
  server.on("/moved", HttpReply::redirect("/number"));
  server.on("/number", HttpReply::ok("42"));
  ConfigFetcher fetcher{.pre_proxy = "ftp://unusable"};
  for (const char* path : {"/missing", "/page", "/blank", "/cut", "/moved", "/never"}) {
    fetcher.oss_urls.push_back(server.url(path));
  }

  const auto result = fetcher.fetch();

  ASSERT_TRUE(is_ok(result));
  EXPECT_EQ(result->config_json, "42");
  EXPECT_EQ(result->source, "oss_5");
  EXPECT_EQ(server.requests().back().path, "/number");
  EXPECT_FALSE(server.requests().back().header("User-Agent"));
}

TEST(ConfigFetcher, DoesNotGoAroundADeadPreProxy) {
  HttpServer server;
  const ConfigFetcher fetcher{.oss_urls = {server.url()}, .pre_proxy = refusing_url()};
  EXPECT_EQ(outcome(fetcher.fetch()), "所有配置源均失败 (OSS: 1 个, DNS: 未配置)");
  EXPECT_EQ(server.connection_count(), 0);
}

}  // namespace
}  // namespace nimbo
